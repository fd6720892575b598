// File helpers: whole-file reads, atomic replacement and private folders.
//
// Errors name the real file in the outer message ("寫入 {path} 失敗",
// "讀取 {path} 失敗", "建立資料夾 {path} 失敗") with the system's message as
// the cause; Error::code() carries the OS error, so a caller that must show
// only the system's message can use Error::from_code(e.code()).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace pemvo::base {

// Replaces `path` with `data` so that a reader sees either the old or the
// new content, never a mix, even across a crash: writes a temporary file in
// the same folder, syncs it, renames it over `path` and syncs the folder.
// A replaced file keeps its owner, group and mode; a new file gets
// `new_file_mode` (0600 by default: these files often hold secrets). The
// folder must exist. On failure the old file is untouched and the temporary
// file removed. A successful write also removes the temporary files that
// writers of the same file left when they were killed; those of writers
// still running are left alone.
Status write_file_atomic(const std::filesystem::path& path, std::string_view data,
                         mode_t new_file_mode = 0600);

// Creates `path` with `data` only if no file of that name exists, so that
// of several processes creating the same file at once exactly one succeeds
// and the others see the winner's complete content: writes and syncs a
// temporary file in the same folder, then link()s it to `path` (which never
// replaces anything) and syncs the folder. The file gets `mode`. When `path`
// already exists the error's code() is EEXIST and nothing was changed. The
// folder must exist; the temporary file is always removed.
Status write_file_new(const std::filesystem::path& path, std::string_view data, mode_t mode = 0600);

// Creates `path` and any missing parents; a folder this call creates gets
// mode 0700 (parents get the usual 0755 less the umask). An existing folder
// is left as it is.
Status create_private_dir(const std::filesystem::path& path);

// The whole content of a file.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace pemvo::base
