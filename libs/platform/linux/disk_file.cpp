/*
 * Reads, writes and locks files through an owned descriptor, and puts finished files under a name
 * without replacing what is there. The open functions differ in their flags and each hands back a
 * DiskFile that closes its descriptor. Reads and writes take explicit offsets, so they neither use
 * nor move the file position. The functions that place a file report a taken name as
 * Placed::exists, an ordinary result, and keep errors for the rest.
 */
#include "platform/disk_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace pemvo::platform {
namespace {

base::Error os_error(int err) { return base::Error::from_errno(err); }

}  // namespace

DiskFile::~DiskFile() {
  if (fd_ >= 0) ::close(fd_);
}

DiskFile& DiskFile::operator=(DiskFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    // The source is left with -1, so its destructor closes nothing.
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

base::Result<DiskFile> DiskFile::open_read(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  return DiskFile(fd);
}

base::Result<DiskFile> DiskFile::open_update(const std::filesystem::path& path) {
  // Existing content is kept, as there is no O_TRUNC; a new file is for its owner alone.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return os_error(errno);
  return DiskFile(fd);
}

base::Result<DiskFile> DiskFile::open_replace(const std::filesystem::path& path) {
  // An existing file is emptied by the open itself, before anything is written.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return os_error(errno);
  return DiskFile(fd);
}

base::Result<DiskFile> DiskFile::create_new(const std::filesystem::path& path, std::filesystem::perms mode) {
  const auto bits = static_cast<mode_t>(mode & std::filesystem::perms::mask);
  // O_EXCL fails with EEXIST when the name is taken, even by a dangling symbolic link, so success
  // means the file was created here.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, bits);
  if (fd < 0) return os_error(errno);
  // The umask must not take bits away.
  ::fchmod(fd, bits);
  return DiskFile(fd);
}

base::Result<DiskFile> DiskFile::open_locked(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return os_error(errno);
  // Ownership passes before the wait for the lock, so the error return below closes the
  // descriptor.
  DiskFile file(fd);
  // Blocks until other holders let go. The lock belongs to the open file and ends when its last
  // descriptor is closed.
  while (::flock(file.fd_, LOCK_EX) != 0) {
    if (errno != EINTR) return os_error(errno);
  }
  return file;
}

// Makes names created or renamed in the folder durable; syncing a file covers its content, not
// necessarily its entry in the folder.
base::Status sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  const bool synced = ::fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  if (!synced) return os_error(err);
  return {};
}

base::Result<std::uint64_t> DiskFile::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return os_error(errno);
  return static_cast<std::uint64_t>(st.st_size);
}

base::Status DiskFile::truncate(std::uint64_t length) {
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return os_error(errno);
  return {};
}

base::Status DiskFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    // A write may take less than asked: if 4 of 10 bytes go out at offset 100, the next round
    // writes 6 at 104.
    data = data.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

base::Result<std::size_t> DiskFile::read_at(std::uint64_t offset, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::pread(fd_, buf.data() + got, buf.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    // The end of the file gives a short count, not an error: 100 bytes asked at offset 50 of an
    // 80-byte file return 30.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

base::Status DiskFile::sync() {
  if (::fsync(fd_) != 0) return os_error(errno);
  return {};
}

base::Status DiskFile::close() {
  // The descriptor is given up before closing, so the destructor cannot close it again even when
  // this close fails. A second call succeeds without doing anything.
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return os_error(errno);
  return {};
}

base::Result<Placed> link_new(const std::filesystem::path& source, const std::filesystem::path& target) {
  // On success both names lead to the same file and the source name stays. Hard links cannot cross
  // file systems; that comes back as an error.
  if (::link(source.c_str(), target.c_str()) == 0) return Placed::placed;
  if (errno == EEXIST) return Placed::exists;
  return os_error(errno);
}

base::Result<Placed> rename_new(const std::filesystem::path& source, const std::filesystem::path& target) {
  // RENAME_NOREPLACE makes the check and the rename one step, so no file can appear at the target
  // in between.
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
    return Placed::placed;
  if (errno == EEXIST) return Placed::exists;
  return os_error(errno);
}

base::Result<Placed> copy_new(const std::filesystem::path& source, const std::filesystem::path& target) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return os_error(errno);
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    if (err == EEXIST) return Placed::exists;
    return os_error(err);
  }
  std::vector<char> buf(262144);
  int failed = 0;
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = errno;
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        failed = errno;
        break;
      }
      done += w;
    }
    if (failed) break;
  }
  // Data must reach the disk before success is reported. The first failure is the one kept; a
  // later one from close does not overwrite it.
  if (!failed && ::fsync(out) != 0) failed = errno;
  ::close(in);
  if (::close(out) != 0 && !failed) failed = errno;
  if (failed) {
    // A half copy under the final name would look like a received file.
    ::unlink(target.c_str());
    return os_error(failed);
  }
  return Placed::placed;
}

}  // namespace pemvo::platform
