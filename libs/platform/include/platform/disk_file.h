// Plain files for code that stores what peers send or what it downloads: an
// open file with positioned reads and writes, cutting, syncing and locking,
// and placing a finished file under a name without ever replacing what
// another writer put there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>

#include "base/result.h"

namespace pemvo::platform {

class DiskFile {
 public:
  DiskFile() = default;
  ~DiskFile();
  DiskFile(DiskFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  DiskFile& operator=(DiskFile&& o) noexcept;
  DiskFile(const DiskFile&) = delete;
  DiskFile& operator=(const DiskFile&) = delete;

  // For reading. The error's code() is the OS error (ENOENT for a missing file).
  static base::Result<DiskFile> open_read(const std::filesystem::path& path);
  // For reading and writing, created (0600) when missing, never truncated.
  static base::Result<DiskFile> open_update(const std::filesystem::path& path);
  // For writing, emptied first; created when missing with the modes new
  // files of this user get (0666 less the process's mask).
  static base::Result<DiskFile> open_replace(const std::filesystem::path& path);
  // For writing, only when nothing has the name yet (code() EEXIST when it
  // does; a symbolic link counts), with exactly `mode` whatever the mask.
  static base::Result<DiskFile> create_new(const std::filesystem::path& path, std::filesystem::perms mode);
  // A lock file, created (0600) when missing but never through a symbolic
  // link, once no other process holds its exclusive lock; the lock is held
  // until the file is closed.
  static base::Result<DiskFile> open_locked(const std::filesystem::path& path);

  bool is_open() const { return fd_ >= 0; }
  base::Result<std::uint64_t> size() const;
  base::Status truncate(std::uint64_t length);
  // Writes all of `data` at `offset`.
  base::Status write_at(std::uint64_t offset, std::span<const std::uint8_t> data);
  // Reads at `offset` until `buf` is full or the file ends; the bytes read.
  base::Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf);
  // Forces the file's data to stable storage.
  base::Status sync();
  base::Status close();

 private:
  explicit DiskFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Forces the folder's entries (names added, renamed or removed) to stable
// storage.
base::Status sync_folder(const std::filesystem::path& folder);

// How place_new_file went.
enum class Placed { placed, exists };

// Hard-links `target` to `source` (never replacing anything); `exists` when
// `target` is already there. Other failures are errors whose code() is the
// OS error (EXDEV, EPERM, ENOTSUP... when the file system cannot link).
base::Result<Placed> link_new(const std::filesystem::path& source, const std::filesystem::path& target);
// Renames `source` to `target` only when `target` does not exist.
base::Result<Placed> rename_new(const std::filesystem::path& source, const std::filesystem::path& target);
// Copies `source` into a new file `target` created exclusively (0600).
base::Result<Placed> copy_new(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace pemvo::platform
