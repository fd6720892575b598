/*
 * Locks folders down for the system account. protect_folder takes over a whole tree, working from
 * open descriptors and names relative to them so that links are not followed into other places. It
 * stops at the first failure, leaving what was already changed. prepare_system_folder instead
 * makes or inspects a single folder that others may read, and needs root to create it.
 */
#include "platform/protect_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace pemvo::platform {

namespace {

base::Error failure(int err, const std::string& path) {
  return base::Error::from_errno(err).context("protect " + path);
}

// Takes over the open folder `fd` (named `path` for errors) and walks it.
base::Status protect_open_folder(int fd, const std::string& path) {
  // Ownership changes first, as a previous owner could otherwise set the mode back.
  if (::fchown(fd, 0, 0) != 0 || ::fchmod(fd, 0700) != 0) {
    const int err = errno;
    ::close(fd);
    return failure(err, path);
  }
  // On success the stream owns fd and closedir closes it; only the failure path closes it
  // directly.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return failure(err, path);
  }
  base::Status result;
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    const std::string child = path + "/" + e->d_name;
    struct stat st {};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      result = failure(errno, child);
      break;
    }
    // Links, sockets and other special files match neither branch and stay as they are.
    if (S_ISDIR(st.st_mode)) {
      const int sub = ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        result = failure(errno, child);
        break;
      }
      // The parent stays open during the recursion, so each level of depth holds one descriptor.
      result = protect_open_folder(sub, child);
      if (!result.ok()) break;
    } else if (S_ISREG(st.st_mode)) {
      if (::fchownat(::dirfd(dir), e->d_name, 0, 0, AT_SYMLINK_NOFOLLOW) != 0 ||
          ::fchmodat(::dirfd(dir), e->d_name, 0600, 0) != 0) {
        result = failure(errno, child);
        break;
      }
    }
    errno = 0;
  }
  ::closedir(dir);
  return result;
}

}  // namespace

base::Status protect_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return failure(errno, folder.string());
  return protect_open_folder(fd, folder.string());
}

// An empty string means the folder is fit for use, other text says why it is not, and an error
// means a system call failed.
base::Result<std::string> prepare_system_folder(const std::filesystem::path& folder) {
  if (folder.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (ec) return base::Error::from_code(ec);
  }
  if (::mkdir(folder.c_str(), 0755) == 0) {
    // Exactly 0755 whatever the umask, and the system account's.
    if (::chmod(folder.c_str(), 0755) != 0 || ::chown(folder.c_str(), 0, 0) != 0) {
      return base::Error::from_errno(errno);
    }
  } else if (errno != EEXIST) {
    return base::Error::from_errno(errno);
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return base::Error::from_errno(errno);
  if (!S_ISDIR(st.st_mode)) return std::string("not a folder");
  if (st.st_uid != 0) return "owned by uid " + std::to_string(st.st_uid);
  // 0775 leaves 020 and is refused; 0755 leaves 0.
  if ((st.st_mode & 022) != 0) return std::string("writable by group or others");
  return std::string();
}

// A path that cannot be examined also gives false.
bool is_link(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace pemvo::platform
