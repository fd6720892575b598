/*
 * Gives one process at a time a Unix stream socket at a given path, and lets clients of the same
 * account reach it. A claim checks the folder, takes a lock on a sibling ".lock" file and only
 * then replaces and binds the socket; listen() afterwards opens it for connections. The lock, not
 * the socket file, decides who owns the path, so both files are created and removed while it is
 * held. Clients check the folder before connecting and the peer's uid after.
 */
#include "platform/local_channel.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace pemvo::platform {

namespace fs = std::filesystem;

namespace {

// Zeroing the struct supplies the terminating null that the returned length counts. sun_path holds
// 108 bytes on Linux, so 107 characters is the longest path; an 8-character path gives 2 + 8 + 1 =
// 11.
base::Result<socklen_t> socket_address(const fs::path& path, sockaddr_un& a) {
  a = sockaddr_un{};
  a.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.empty() || text.size() + 1 > sizeof(a.sun_path)) return base::Error::from_errno(ENAMETOOLONG);
  std::memcpy(a.sun_path, text.data(), text.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
}

// Why an existing folder is no private folder of this account, or empty.
std::string not_private(const struct stat& st) {
  // The callers fill st with lstat, so a symbolic link to a folder is turned away here too.
  if (!S_ISDIR(st.st_mode)) return "not a folder";
  if (st.st_uid != ::geteuid()) return "owned by uid " + std::to_string(st.st_uid);
  // For example 0750 leaves 050 after the mask and is refused; 0700 leaves 0.
  if ((st.st_mode & 077) != 0) return "open to group or others";
  return {};
}

fs::path folder_of(const fs::path& socket_path) {
  return socket_path.has_parent_path() ? socket_path.parent_path() : fs::path(".");
}

// Resetting to -1 makes a second call do nothing. close may change errno, so callers save it
// first.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

bool runs_as_system_account() { return ::geteuid() == 0; }

// A folder made here gets exactly 0700; one that already exists is only inspected, never repaired,
// and a wrong owner or mode is an error.
base::Status prepare_private_folder(const fs::path& folder) {
  const std::string where = "local channel folder " + folder.string();
  if (folder.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(folder.parent_path(), ec);
    if (ec) return base::Error::from_code(ec).context(where);
  }
  if (::mkdir(folder.c_str(), 0700) == 0) {
    // mkdir's mode passes through the umask; the owner needs all three bits.
    if (::chmod(folder.c_str(), 0700) != 0) return base::Error::from_errno(errno).context(where);
    return base::ok_status();
  }
  if (errno != EEXIST) return base::Error::from_errno(errno).context(where);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return base::Error::from_errno(errno).context(where);
  if (auto why = not_private(st); !why.empty()) {
    return base::Error(why, std::make_error_code(std::errc::permission_denied)).context(where);
  }
  return base::ok_status();
}

// Fails with EADDRINUSE while another claim holds the lock, and does not wait for it.
base::Result<LocalChannelClaim> LocalChannelClaim::claim(const fs::path& socket_path) {
  PEMVO_CHECK(prepare_private_folder(folder_of(socket_path)));
  sockaddr_un addr;
  PEMVO_TRY(socklen_t len, socket_address(socket_path, addr));
  fs::path lock_path = socket_path;
  lock_path += ".lock";
  // The lock is taken on the file that is at the path once it is held: a
  // claim that ended meanwhile has unlinked the one it held.
  int lock_fd = -1;
  for (;;) {
    lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) return base::Error::from_errno(errno).context(lock_path.string());
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno == EWOULDBLOCK ? EADDRINUSE : errno;
      close_fd(lock_fd);
      return base::Error::from_errno(err);
    }
    struct stat held {}, named {};
    // Say this opens inode 5, its holder unlinks it and exits, and a third process creates inode
    // 6. The lock on 5 would then guard nothing, so the mismatch sends the loop round again.
    if (::fstat(lock_fd, &held) == 0 && ::lstat(lock_path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      break;
    }
    close_fd(lock_fd);
  }
  // A socket still there was left by a claim that was killed.
  ::unlink(socket_path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Bound but not yet listening: connects are refused until listen() is called.
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    const int err = errno;
    close_fd(fd);
    ::unlink(lock_path.c_str());
    close_fd(lock_fd);
    return base::Error::from_errno(err);
  }
  return LocalChannelClaim(socket_path, fd, lock_fd);
}

LocalChannelClaim::LocalChannelClaim(LocalChannelClaim&& other) noexcept
    : path_(std::move(other.path_)),
      socket_fd_(std::exchange(other.socket_fd_, -1)),
      lock_fd_(std::exchange(other.lock_fd_, -1)) {}

LocalChannelClaim& LocalChannelClaim::operator=(LocalChannelClaim&& other) noexcept {
  if (this != &other) {
    // Gives up the current claim first; overwriting the descriptors would leak them and leave the
    // files behind.
    release();
    path_ = std::move(other.path_);
    socket_fd_ = std::exchange(other.socket_fd_, -1);
    lock_fd_ = std::exchange(other.lock_fd_, -1);
  }
  return *this;
}

LocalChannelClaim::~LocalChannelClaim() { release(); }

void LocalChannelClaim::release() {
  // A moved-from or already released claim has -1 here, so it does not unlink files that now
  // belong to another object.
  if (lock_fd_ < 0) return;
  // Both files go while the lock is still held.
  ::unlink(path_.c_str());
  fs::path lock_path = path_;
  lock_path += ".lock";
  ::unlink(lock_path.c_str());
  close_fd(socket_fd_);
  close_fd(lock_fd_);
}

// The caller owns the returned duplicate. It shares one open socket with the claim, so closing it
// alone does not end the listening.
base::Result<int> LocalChannelClaim::listen(int backlog) {
  if (socket_fd_ < 0) return base::Error::from_errno(EBADF).context("listen on local channel");
  const int fd = ::fcntl(socket_fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return base::Error::from_errno(errno).context("listen on local channel");
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || ::listen(fd, backlog) != 0) {
    const int e = errno;
    ::close(fd);
    return base::Error::from_errno(e).context("listen on local channel");
  }
  return fd;
}

// Any failure other than a full backlog returns the result with its default kind and no descriptor
// handed over.
LocalChannelConnect connect_local_channel(const fs::path& socket_path) {
  LocalChannelConnect out;
  struct stat st {};
  if (::lstat(folder_of(socket_path).c_str(), &st) != 0 || !not_private(st).empty()) return out;
  sockaddr_un a;
  auto len = socket_address(socket_path, a);
  if (!len.ok()) return out;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), *len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // A full backlog of a non-blocking Unix stream connect reads EAGAIN.
    if (errno == EAGAIN) out.kind = LocalChannelConnect::Kind::busy;
    ::close(fd);
    return out;
  }
  if (!peer_is_same_user(fd)) {
    ::close(fd);
    return out;
  }
  out.kind = LocalChannelConnect::Kind::connected;
  out.fd = fd;
  return out;
}

bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  // The kernel records these credentials when the connection is made, or at listen() for the
  // server's side, so the peer cannot state them itself.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) return false;
  return cred.uid == ::getuid();
}

}  // namespace pemvo::platform
