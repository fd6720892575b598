// Keeping the services' configuration folder to the system account alone.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace pemvo::platform {

// Gives `folder` and everything below it to the system account (owner root)
// with no access for anyone else: folders 0700, files 0600. Links are never
// followed: `folder` itself must not be one (ELOOP), and links inside are
// left as they are. The folder is locked first, so nobody else can swap an
// entry below it while the walk goes on.
base::Status protect_folder(const std::filesystem::path& folder);

// True when `path` exists and is itself a symbolic link (not followed).
bool is_link(const std::filesystem::path& path);

}  // namespace pemvo::platform
