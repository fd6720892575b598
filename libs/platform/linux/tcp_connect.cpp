#include "platform/tcp_connect.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace pemvo::platform {

base::Result<bool> start_connect(int socket, const void* address, size_t address_size) {
  if (::connect(socket, static_cast<const sockaddr*>(address), static_cast<socklen_t>(address_size)) == 0) {
    return true;
  }
  if (errno == EINPROGRESS || errno == EINTR) return connect_finished(socket);
  return base::Error::from_errno(errno);
}

base::Result<bool> connect_finished(int socket) {
  pollfd p{.fd = socket, .events = POLLOUT, .revents = 0};
  int ready = 0;
  do {
    ready = ::poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return base::Error::from_errno(errno);
  if (ready == 0) return false;
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return base::Error::from_errno(errno);
  if (err != 0) return base::Error::from_errno(err);
  return true;
}

}  // namespace pemvo::platform
