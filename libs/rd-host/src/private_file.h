// Replacing a secret-holding file so that a crash mid-write leaves either the
// old or the new complete file, never a truncated one.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace pemvo::rd_host::detail {

// Writes `data` to `path` through a temporary file in the same folder
// (fsync, rename, fsync of the folder). A `path` that is a symbolic link is
// followed first, so the link stays and its target is replaced. A replaced
// file keeps its owner, group and mode; a new file gets 0600 and every
// missing folder 0700. Errors are the system's, without the temporary name.
base::Status replace_private_file(const std::filesystem::path& path, std::string_view data);

}  // namespace pemvo::rd_host::detail
