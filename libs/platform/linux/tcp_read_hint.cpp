#include "platform/tcp_read_hint.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

namespace pemvo::platform {

bool enable_tcp_read_hint(int socket) {
  const int on = 1;
  return setsockopt(socket, IPPROTO_TCP, TCP_INQ, &on, sizeof on) == 0;
}

HintedRead read_tcp_hinted(int socket, void* data, size_t size) {
  iovec part{data, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &part;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(socket, &msg, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return HintedRead{-1, errno, false};
  HintedRead read{n, 0, false};
  // The count left to read, taken after this read; the system makes it
  // non-zero once the peer's end has come, so that it is read too.
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_TCP && c->cmsg_type == TCP_CM_INQ && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int left = 0;
      std::memcpy(&left, CMSG_DATA(c), sizeof left);
      read.drained = n > 0 && left == 0;
    }
  }
  return read;
}

}  // namespace pemvo::platform
