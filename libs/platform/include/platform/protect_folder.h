// Keeping the services' configuration folder to the system account alone.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace pemvo::platform {

// Gives `folder` and everything below it to the system account (owner root)
// with no access for anyone else: folders 0700, files 0600. Links are never
// followed: `folder` itself must not be one (ELOOP), and links inside are
// left as they are. The folder is locked first, so nobody else can swap an
// entry below it while the walk goes on.
base::Status protect_folder(const std::filesystem::path& folder);

// The folder an installed program lives in: made (with its missing
// parents) owned by the system account with mode 0755 when it is missing.
// An existing one must be a real folder (not a link) owned by the system
// account that neither group nor others may write. The result is empty
// for a folder that may be used, else why it may not ("owned by uid N",
// "writable by group or others", "not a folder"); errors are the system's.
base::Result<std::string> prepare_system_folder(const std::filesystem::path& folder);

// True when `path` exists and is itself a symbolic link (not followed).
bool is_link(const std::filesystem::path& path);

}  // namespace pemvo::platform
