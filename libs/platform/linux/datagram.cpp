#include "platform/datagram.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>

namespace pemvo::platform {

base::Result<size_t> receive_datagram(int socket, std::span<uint8_t> buf) {
  for (;;) {
    // MSG_TRUNC: the return value is the datagram's real length.
    const ssize_t n = ::recv(socket, buf.data(), buf.size(), MSG_TRUNC | MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    const int err = errno == EWOULDBLOCK ? EAGAIN : errno;
    return base::Error::from_errno(err);
  }
}

}  // namespace pemvo::platform
