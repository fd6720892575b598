/*
 * Handles the files of an update: hashes the running executable, keeps the download in a temporary
 * file beside it, and swaps the two. A StagedImage is written in order, finished, and then renamed
 * by swap_executable; if it is dropped before that, its destructor tries to remove the file. The
 * swap keeps the previous executable under a second name until remove_old_executable is called.
 */
#include "update/install.h"

#include <cerrno>
#include <vector>

#include "base/encoding.h"
#include "base/random.h"
#include "platform/folders.h"

namespace pemvo::update {

namespace fs = std::filesystem;

base::Result<CurrentBuild> current_build(const fs::path& executable, std::string version,
                                         const base::CancelToken& stop) {
  PEMVO_TRY(auto file, platform::DiskFile::open_read(executable));
  Sha256 sha;
  std::vector<uint8_t> buf(1 << 16);
  // Short reads are fine, since the offset advances by what was read and only a read of zero bytes
  // ends the loop. Cancellation is noticed between reads of at most 65'536 bytes.
  for (std::uint64_t offset = 0;;) {
    if (stop.is_cancelled()) return base::Error("hashing " + executable.string() + " stopped");
    PEMVO_TRY(const size_t n, file.read_at(offset, buf));
    if (n == 0) break;
    sha.update(std::span<const uint8_t>(buf.data(), n));
    offset += n;
  }
  const Digest d = sha.finish();
  return CurrentBuild{std::string(kAssetKey), std::move(version), base::hex_encode(d.data(), d.size())};
}

// The last extension is replaced, not extended: "agent.exe" and "agent" both give "agent.exe.old".
fs::path old_executable_path(const fs::path& executable) {
  fs::path p = executable;
  p.replace_extension("exe.old");
  return p;
}

// The suffix is added to the file name, so the image lies in the executable's own folder and the
// later rename stays within it. A name already taken is retried with new random digits, nine tries
// in all; other errors return at once.
base::Result<std::unique_ptr<StagedImage>> StagedImage::create(const fs::path& executable) {
  for (int attempt = 0;; ++attempt) {
    fs::path p = executable;
    p += ".new-" + base::OsRandom::instance().hex(6);
    auto file = platform::DiskFile::create_new(p, fs::perms(0755));
    if (file.ok()) return std::unique_ptr<StagedImage>(new StagedImage(std::move(p), std::move(file).value()));
    if (file.error().code() != std::errc::file_exists || attempt >= 8) {
      return std::move(file).error().context("寫入 " + p.string() + " 失敗");
    }
  }
}

StagedImage::~StagedImage() {
  (void)file_.close();
  if (!path_.empty()) (void)platform::remove_file(path_);
}

// `written_` is both the count so far and the next offset; it moves only after a successful write.
base::Status StagedImage::write(std::span<const uint8_t> bytes) {
  if (auto st = file_.write_at(written_, bytes); !st.ok()) {
    return std::move(st).error().context("寫入 " + path_.string() + " 失敗");
  }
  written_ += bytes.size();
  return base::ok_status();
}

// A second call does nothing, which swap_executable relies on because check_for_update has already
// finished the image. The file is closed even when the sync fails, and the sync error is the one
// reported first.
base::Status StagedImage::finish() {
  if (!file_.is_open()) return base::ok_status();
  auto synced = file_.sync();
  auto closed = file_.close();
  if (!synced.ok()) return std::move(synced).error().context("寫入 " + path_.string() + " 失敗");
  if (!closed.ok()) return std::move(closed).error().context("寫入 " + path_.string() + " 失敗");
  return base::ok_status();
}

base::Status swap_executable(const fs::path& executable, StagedImage& image) {
  PEMVO_CHECK(image.finish());
  // Held until the swap is done: the `update` command and the service's task
  // must not swap at once.
  fs::path lock_path = executable;
  lock_path += ".update-lock";
  PEMVO_TRY(auto lock, platform::DiskFile::open_locked(lock_path));
  const fs::path old = old_executable_path(executable);
  (void)platform::remove_file(old);
  // The old file gets its second name first; then one rename puts the new
  // file in its place. The path never lacks an executable, whenever the
  // process is stopped.
  PEMVO_TRY(const platform::Placed linked, platform::link_new(executable, old));
  // A leftover that could not be removed still holds the name. Stopping here leaves the executable
  // untouched.
  if (linked == platform::Placed::exists) return base::Error::from_errno(EEXIST);
  if (auto moved = platform::rename_path(image.path(), executable); !moved.ok()) {
    (void)platform::remove_file(old);
    // The executable is still the old one, and the image was not released, so its destructor
    // cleans up the staged file.
    return moved;
  }
  // The file now lives under the executable's path, so the image must give up its claim to it.
  image.release();
  // The folder's entries reach the disk with the new file.
  (void)platform::sync_folder(executable.parent_path().empty() ? fs::path(".") : executable.parent_path());
  return base::ok_status();
}

void remove_old_executable(const fs::path& executable) {
  (void)platform::remove_file(old_executable_path(executable));
}

}  // namespace pemvo::update
