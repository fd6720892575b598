// The files of a self-update: the running build's description, the new image
// staged beside the executable while it downloads, the swap, and the removal
// of the replaced file at the next start. No Asio here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "base/cancel.h"
#include "base/result.h"
#include "platform/disk_file.h"
#include "update/update.h"

namespace pemvo::update {

struct CurrentBuild {
  std::string target;   // kAssetKey
  std::string version;  // the agent version
  std::string sha256;   // 64 lower-case hex digits of the executable's file
};

// Hashes the file at `executable` as it reads it; the error is the system's.
// A large file takes seconds: the read stops, with an error, once `stop` is
// cancelled.
base::Result<CurrentBuild> current_build(const std::filesystem::path& executable,
                                         std::string version,
                                         const base::CancelToken& stop = base::CancelToken());

// The replaced executable: `executable` with the extension "exe.old"
// (pemvo-agent and pemvo-agent.exe both become pemvo-agent.exe.old).
std::filesystem::path old_executable_path(const std::filesystem::path& executable);

// A new image written as it arrives to a fresh file beside the executable
// (mode 0755), never at the executable's own path. Removed when dropped
// unless it was installed.
class StagedImage {
 public:
  static base::Result<std::unique_ptr<StagedImage>> create(const std::filesystem::path& executable);
  ~StagedImage();
  StagedImage(const StagedImage&) = delete;
  StagedImage& operator=(const StagedImage&) = delete;

  base::Status write(std::span<const uint8_t> bytes);
  // Flushes the file to the disk and closes it.
  base::Status finish();
  const std::filesystem::path& path() const { return path_; }
  // After a successful swap the file belongs to the executable's path.
  void release() { path_.clear(); }

 private:
  StagedImage(std::filesystem::path path, platform::DiskFile file) : path_(std::move(path)), file_(std::move(file)) {}
  std::filesystem::path path_;
  platform::DiskFile file_;
  std::uint64_t written_ = 0;
};

// Replaces the executable at `executable` with the finished staged image:
// deletes an earlier old file (errors ignored), hard-links the executable
// to the old path (its error ends the swap with nothing changed), then
// renames the image over the executable's path in one step; when that
// fails the old path's link goes again. The executable's path names a
// whole executable at every moment. A lock file beside the executable
// keeps two swaps (the `update` command and the service's task) apart.
base::Status swap_executable(const std::filesystem::path& executable, StagedImage& image);

// Deletes the old file of `executable` when there is one; silent.
void remove_old_executable(const std::filesystem::path& executable);

}  // namespace pemvo::update
