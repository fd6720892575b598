#include "base/fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

namespace pemvo::base {

namespace {

Error os_error(int err, std::string_view what, const std::filesystem::path& path) {
  return Error::from_errno(err).context(fmt::format("{} {} 失敗", what, path.string()));
}

bool write_all(int fd, std::string_view data, int& err) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Temporary siblings are named "." + the file's name + ".tmp-" + six
// characters of mkostemp.
std::string temp_prefix(const std::filesystem::path& path) {
  return "." + path.filename().string() + ".tmp-";
}

bool later(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// A writer holds an exclusive flock on its temporary file from creation
// until the rename, and the lock dies with the process. So a temporary
// sibling whose lock can be taken belongs to no running writer: it is the
// leftover of one that was killed. Only siblings not newer than our own are
// looked at. Best effort: a sibling that cannot be examined stays.
void remove_dead_writers_temps(const std::filesystem::path& dir, const std::string& prefix,
                               const struct stat& own) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) {
      continue;
    }
    const std::filesystem::path& sibling = it->path();
    const int fd = ::open(sibling.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    struct stat named {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && !later(st.st_mtim, own.st_mtim) &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(sibling.c_str(), &named) == 0 &&
        named.st_ino == st.st_ino && named.st_dev == st.st_dev) {
      ::unlink(sibling.c_str());
    }
    ::close(fd);
  }
}

// A new temporary file for `path`, locked (see above). A cleanup running in
// another process may take and remove a file in the instant between its
// creation and the lock; then the file has no name left and another is made.
int create_locked_temp(const std::filesystem::path& dir, const std::string& prefix, std::string& name,
                       struct stat& st) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string tmpl = (dir / (prefix + "XXXXXX")).string();
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    int rc;
    while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    // On a file system without flock no cleanup can lock this file either.
    const bool usable = rc == 0 || errno == ENOLCK || errno == EOPNOTSUPP;
    if (!usable || ::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(tmpl.c_str());
      errno = err;
      return -1;
    }
    if (st.st_nlink > 0) {
      name = std::move(tmpl);
      return fd;
    }
    ::close(fd);
  }
  errno = EAGAIN;
  return -1;
}

// After a new name appeared in `dir`: syncs the folder so that the name
// survives a crash, then removes temporaries that killed writers left.
Status sync_dir_and_clean(const std::filesystem::path& dir, const std::filesystem::path& path,
                          const std::string& prefix, const struct stat& own) {
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return os_error(errno, "寫入", path);
  const int rc = ::fsync(dfd);
  const int err = errno;
  ::close(dfd);
  if (rc != 0 && err != EINVAL) return os_error(err, "寫入", path);
  remove_dead_writers_temps(dir, prefix, own);
  return {};
}

}  // namespace

Status write_file_atomic(const std::filesystem::path& path, std::string_view data, mode_t new_file_mode) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");

  struct stat old {};
  const bool replacing = ::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);

  const std::string prefix = temp_prefix(path);
  std::string tmpl;
  struct stat own {};
  int fd = create_locked_temp(dir, prefix, tmpl, own);
  if (fd < 0) return os_error(errno, "寫入", path);

  auto fail = [&](int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmpl.c_str());
    return os_error(err, "寫入", path);
  };

  if (replacing) {
    // Owner first: chown may clear set-id bits, which the chmod restores.
    if (::fchown(fd, old.st_uid, old.st_gid) != 0 && errno != EPERM) return fail(errno);
    if (::fchmod(fd, old.st_mode & 07777) != 0) return fail(errno);
  } else if (::fchmod(fd, new_file_mode & 07777) != 0) {
    return fail(errno);
  }
  int err = 0;
  if (!write_all(fd, data, err)) return fail(err);
  if (::fsync(fd) != 0) return fail(errno);
  // The file stays open, and so locked, until it has its final name.
  if (::rename(tmpl.c_str(), path.c_str()) != 0) return fail(errno);
  // Every write error was reported by fsync; the data is on disk.
  ::close(fd);
  fd = -1;

  // The rename is durable only once the folder itself is on disk.
  return sync_dir_and_clean(dir, path, prefix, own);
}

Status write_file_new(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const std::string prefix = temp_prefix(path);
  std::string tmpl;
  struct stat own {};
  const int fd = create_locked_temp(dir, prefix, tmpl, own);
  if (fd < 0) return os_error(errno, "寫入", path);

  int err = 0;
  bool written = ::fchmod(fd, mode & 07777) == 0 || (err = errno, false);
  if (written && !write_all(fd, data, err)) written = false;
  if (written && ::fsync(fd) != 0) written = (err = errno, false);
  // link() fails with EEXIST instead of replacing: the first creator wins
  // and its content is complete on disk before the name appears.
  if (written && ::link(tmpl.c_str(), path.c_str()) != 0) written = (err = errno, false);
  ::unlink(tmpl.c_str());
  ::close(fd);
  if (!written) return os_error(err, "寫入", path);
  return sync_dir_and_clean(dir, path, prefix, own);
}

Status create_private_dir(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return {};
  if (path.has_parent_path() && path.parent_path() != path) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return Error::from_code(ec).context(fmt::format("建立資料夾 {} 失敗", path.string()));
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    int err = errno;
    if (err == EEXIST && std::filesystem::is_directory(path, ec)) return {};
    return os_error(err, "建立資料夾", path);
  }
  // mkdir's mode passes through the umask; make it exactly 0700.
  if (::chmod(path.c_str(), 0700) != 0) return os_error(errno, "建立資料夾", path);
  return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno, "讀取", path);
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return os_error(err, "讀取", path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace pemvo::base
