#include "platform/datagram.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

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

size_t send_datagrams(int socket, std::span<const OutgoingDatagram> datagrams) {
  const size_t n = std::min(datagrams.size(), kSendBatch);
  std::array<mmsghdr, kSendBatch> headers;
  std::array<iovec, kSendBatch> parts;
  std::array<sockaddr_in6, kSendBatch> addresses;  // also holds the IPv4 form
  for (size_t i = 0; i < n; ++i) {
    const OutgoingDatagram& d = datagrams[i];
    socklen_t length = 0;
    addresses[i] = {};
    if (d.to.ip.is_v6) {
      sockaddr_in6& a = addresses[i];
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(d.to.port);
      std::memcpy(&a.sin6_addr, d.to.ip.octets.data(), 16);
      a.sin6_scope_id = d.to.ip.zone;
      length = sizeof(sockaddr_in6);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(d.to.port);
      std::memcpy(&a.sin_addr, d.to.ip.octets.data(), 4);
      std::memcpy(&addresses[i], &a, sizeof a);
      length = sizeof(sockaddr_in);
    }
    parts[i] = {const_cast<uint8_t*>(d.data.data()), d.data.size()};
    headers[i] = {};
    headers[i].msg_hdr.msg_name = &addresses[i];
    headers[i].msg_hdr.msg_namelen = length;
    headers[i].msg_hdr.msg_iov = &parts[i];
    headers[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    const int sent = ::sendmmsg(socket, headers.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
    if (sent >= 0) return static_cast<size_t>(sent);
    if (errno != EINTR) return 0;
  }
}

}  // namespace pemvo::platform
