#include "update/install.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "base/encoding.h"
#include "base/random.h"

namespace pemvo::tunnel::update {

namespace fs = std::filesystem;

namespace {

// Closes a descriptor when it goes.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Holds an exclusive lock on the file beside the executable until dropped.
base::Result<std::unique_ptr<Fd>> lock_beside(const fs::path& executable) {
  fs::path lock = executable;
  lock += ".update-lock";
  auto fd = std::make_unique<Fd>();
  fd->fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd->fd < 0) return base::Error::from_errno(errno);
  while (::flock(fd->fd, LOCK_EX) != 0) {
    if (errno != EINTR) return base::Error::from_errno(errno);
  }
  return fd;
}

}  // namespace

base::Result<CurrentBuild> current_build(const fs::path& executable, std::string version,
                                         const base::CancelToken& stop) {
  Fd f;
  f.fd = ::open(executable.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return base::Error::from_errno(errno);
  Sha256 sha;
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    if (stop.is_cancelled()) return base::Error("hashing " + executable.string() + " stopped");
    const ssize_t n = ::read(f.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::from_errno(errno);
    }
    if (n == 0) break;
    sha.update(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
  }
  const Digest d = sha.finish();
  return CurrentBuild{std::string(kAssetKey), std::move(version), base::hex_encode(d.data(), d.size())};
}

fs::path old_executable_path(const fs::path& executable) {
  fs::path p = executable;
  p.replace_extension("exe.old");
  return p;
}

base::Result<std::unique_ptr<StagedImage>> StagedImage::create(const fs::path& executable) {
  for (int attempt = 0;; ++attempt) {
    fs::path p = executable;
    p += ".new-" + base::OsRandom::instance().hex(6);
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0755);
    if (fd >= 0) {
      // The umask must not take the execute bits away.
      ::fchmod(fd, 0755);
      return std::unique_ptr<StagedImage>(new StagedImage(std::move(p), fd));
    }
    if (errno != EEXIST || attempt >= 8) return base::Error::from_errno(errno).context("寫入 " + p.string() + " 失敗");
  }
}

StagedImage::~StagedImage() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

base::Status StagedImage::write(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::from_errno(errno).context("寫入 " + path_.string() + " 失敗");
    }
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return base::ok_status();
}

base::Status StagedImage::finish() {
  if (fd_ < 0) return base::ok_status();
  const int fd = std::exchange(fd_, -1);
  const bool synced = ::fsync(fd) == 0;
  const int err = errno;
  const bool closed = ::close(fd) == 0;
  if (!synced) return base::Error::from_errno(err).context("寫入 " + path_.string() + " 失敗");
  if (!closed) return base::Error::from_errno(errno).context("寫入 " + path_.string() + " 失敗");
  return base::ok_status();
}

base::Status swap_executable(const fs::path& executable, StagedImage& image) {
  PEMVO_CHECK(image.finish());
  PEMVO_TRY(auto lock, lock_beside(executable));
  const fs::path old = old_executable_path(executable);
  ::unlink(old.c_str());
  // The old file gets its second name first; then one rename puts the new
  // file in its place. The path never lacks an executable, whenever the
  // process is stopped.
  if (::link(executable.c_str(), old.c_str()) != 0) return base::Error::from_errno(errno);
  if (::rename(image.path().c_str(), executable.c_str()) != 0) {
    const int err = errno;
    ::unlink(old.c_str());
    return base::Error::from_errno(err);
  }
  image.release();
  // The folder's entries reach the disk with the new file.
  if (Fd dir{::open(executable.parent_path().empty() ? "." : executable.parent_path().c_str(),
                    O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
      dir.fd >= 0) {
    ::fsync(dir.fd);
  }
  return base::ok_status();
}

void remove_old_executable(const fs::path& executable) {
  ::unlink(old_executable_path(executable).c_str());
}

}  // namespace pemvo::tunnel::update
