/*
 * Binds a Unix stream socket to a name in Linux's abstract namespace, which leaves no file behind,
 * and keeps the descriptor in a movable object that closes it.
 */
#include "platform/abstract_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace pemvo::platform {

base::Result<BoundAbstractSocket> BoundAbstractSocket::bind(std::string_view name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The leading NUL uses one byte of sun_path, so its 108 bytes on Linux hold a name of up to 107.
  if (name.size() + 1 > sizeof(addr.sun_path)) return base::Error::from_errno(ENAMETOOLONG);
  // Abstract names start with a NUL byte and are exactly as long as given.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error::from_errno(errno);
  // The length ends the name, as further zero bytes would count as part of it: "abc" gives the
  // offset of sun_path plus 4.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    const int err = errno;
    ::close(fd);
    return base::Error::from_errno(err);
  }
  return BoundAbstractSocket(fd);
}

BoundAbstractSocket& BoundAbstractSocket::operator=(BoundAbstractSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

BoundAbstractSocket::~BoundAbstractSocket() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace pemvo::platform
