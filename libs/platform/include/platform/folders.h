// Folders and the entries in them, for code that browses and changes the
// file system on a peer's behalf. Every error's message is the system's own
// text with its number ("No such file or directory (os error 2)") and its
// code() is that OS error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace pemvo::platform {

// What a path names, links followed; `link` is whether the path itself is one.
struct PathFacts {
  bool folder = false;
  bool link = false;
  std::uint64_t size = 0;         // 0 for a folder
  std::int64_t modified_unix = 0;  // whole seconds since 1970
};
// The facts of `path`; an error for a missing path or a link to nothing.
base::Result<PathFacts> path_facts(const std::string& path);
// Whether `path` itself is a folder (a link to one is not).
bool is_folder_itself(const std::string& path);

// The names in `folder` in the order the system lists them, "." and ".."
// left out; an error when it cannot be read to the end.
base::Result<std::vector<std::string>> folder_names(const std::string& folder);

// Removes an empty folder.
base::Status remove_folder(const std::string& folder);
// Removes a file (or a link, not what it points to).
base::Status remove_file(const std::string& path);
// Renames `from` to `to`, replacing a file already named `to`.
base::Status rename_path(const std::string& from, const std::string& to);

}  // namespace pemvo::platform
