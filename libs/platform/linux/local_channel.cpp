#include "platform/local_channel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace pemvo::platform {

namespace {

// The abstract address: sun_path starts with NUL and its length is exact
// (abstract names are not NUL-terminated, trailing bytes would count).
base::Result<socklen_t> abstract_address(std::string_view name, sockaddr_un& a) {
  a = sockaddr_un{};
  a.sun_family = AF_UNIX;
  if (name.size() + 1 > sizeof(a.sun_path)) {
    return base::Error("local channel name too long: " + std::string(name));
  }
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

}  // namespace

base::Result<int> listen_local_channel(BoundAbstractSocket bound, int backlog) {
  const int fd = bound.release();
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || ::listen(fd, backlog) != 0) {
    const int e = errno;
    ::close(fd);
    return base::Error::from_errno(e).context("listen on local channel");
  }
  return fd;
}

base::Result<int> listen_local_channel(std::string_view name, int backlog) {
  auto bound = BoundAbstractSocket::bind(name);
  if (!bound.ok()) return std::move(bound).error().context("local channel " + std::string(name));
  return listen_local_channel(std::move(*bound), backlog);
}

LocalChannelConnect connect_local_channel(std::string_view name) {
  LocalChannelConnect out;
  sockaddr_un a;
  auto len = abstract_address(name, a);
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
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) return false;
  return cred.uid == ::getuid();
}

}  // namespace pemvo::platform
