/*
 * Opens TCP connections and sends on them without ever waiting. start_connection hands back the
 * socket with a flag saying whether it is already connected; while that is false, the caller asks
 * connect_finished again, which answers at once. On success the caller owns the descriptor and
 * ends it with close_socket, also when a later connect_finished reports an error.
 */
#include "platform/tcp_connect.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace pemvo::platform {

base::Result<StartedConnection> start_connection(const void* address, size_t address_size) {
  const auto* to = static_cast<const sockaddr*>(address);
  const int fd = ::socket(to->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error::from_errno(errno);
  if (::connect(fd, to, static_cast<socklen_t>(address_size)) == 0) return StartedConnection{fd, true};
  // An interrupted connect goes on in the background just like EINPROGRESS, so it is not called
  // again but asked about.
  if (errno == EINPROGRESS || errno == EINTR) {
    base::Result<bool> done = connect_finished(fd);
    if (done.ok()) return StartedConnection{fd, *done};
    close_socket(fd);
    return std::move(done).error();
  }
  // Kept first, since closing may overwrite errno.
  const int err = errno;
  close_socket(fd);
  return base::Error::from_errno(err);
}

base::Result<bool> connect_finished(int socket) {
  pollfd p{.fd = socket, .events = POLLOUT, .revents = 0};
  int ready = 0;
  do {
    ready = ::poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return base::Error::from_errno(errno);
  if (ready == 0) return false;
  // A failed connection also makes the socket ready, so only SO_ERROR tells it from a finished
  // one.
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return base::Error::from_errno(errno);
  if (err != 0) return base::Error::from_errno(err);
  return true;
}

base::Result<size_t> send_now(int socket, std::span<const uint8_t> bytes) {
  for (;;) {
    const ssize_t n = ::send(socket, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    // A full send buffer is no error: 0 bytes went out and the caller tries again later.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    return base::Error::from_errno(errno);
  }
}

void close_socket(int socket) { ::close(socket); }

}  // namespace pemvo::platform
