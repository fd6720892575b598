#include "platform/datagram.h"

#include <netinet/in.h>
#include <netinet/udp.h>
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

namespace {

// A datagram's destination in the form the socket calls take.
socklen_t to_sockaddr(const base::SocketAddress& to, sockaddr_in6& out) {
  out = {};
  if (to.ip.is_v6) {
    out.sin6_family = AF_INET6;
    out.sin6_port = htons(to.port);
    std::memcpy(&out.sin6_addr, to.ip.octets.data(), 16);
    out.sin6_scope_id = to.ip.zone;
    return sizeof(sockaddr_in6);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(to.port);
  std::memcpy(&a.sin_addr, to.ip.octets.data(), 4);
  std::memcpy(&out, &a, sizeof a);
  return sizeof(sockaddr_in);
}

// The kernel takes at most this many segments, and an IP packet's worth.
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = 65000;

// How many datagrams from the front of `d` one segmented send can carry:
// one destination, equal sizes (the last may be shorter).
size_t segment_run(std::span<const OutgoingDatagram> d) {
  const size_t size = d[0].data.size();
  if (size == 0) return 1;
  size_t n = 1, bytes = size;
  while (n < d.size() && n < kMaxSegments && d[n].to == d[0].to && d[n - 1].data.size() == size &&
         d[n].data.size() <= size && d[n].data.size() > 0 && bytes + d[n].data.size() <= kMaxSegmentedBytes) {
    bytes += d[n].data.size();
    ++n;
  }
  return n;
}

enum class Segmented { kSent, kFull, kUnsupported };

Segmented send_segmented(int socket, std::span<const OutgoingDatagram> run) {
  std::array<iovec, kMaxSegments> parts;
  for (size_t i = 0; i < run.size(); ++i) parts[i] = {const_cast<uint8_t*>(run[i].data.data()), run[i].data.size()};
  sockaddr_in6 address;
  msghdr m{};
  m.msg_name = &address;
  m.msg_namelen = to_sockaddr(run[0].to, address);
  m.msg_iov = parts.data();
  m.msg_iovlen = run.size();
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  const auto segment = static_cast<uint16_t>(run[0].data.size());
  std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
  for (;;) {
    if (::sendmsg(socket, &m, MSG_DONTWAIT) >= 0) return Segmented::kSent;
    if (errno == EINTR) continue;
    // Refused by the kernel or the device: sent one by one from now on.
    if (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP) return Segmented::kUnsupported;
    return Segmented::kFull;
  }
}

// One sendmmsg of the front of `d`: how many went.
size_t send_each(int socket, std::span<const OutgoingDatagram> d) {
  const size_t n = std::min(d.size(), kSendBatch);
  std::array<mmsghdr, kSendBatch> headers;
  std::array<iovec, kSendBatch> parts;
  std::array<sockaddr_in6, kSendBatch> addresses;  // also holds the IPv4 form
  for (size_t i = 0; i < n; ++i) {
    parts[i] = {const_cast<uint8_t*>(d[i].data.data()), d[i].data.size()};
    headers[i] = {};
    headers[i].msg_hdr.msg_name = &addresses[i];
    headers[i].msg_hdr.msg_namelen = to_sockaddr(d[i].to, addresses[i]);
    headers[i].msg_hdr.msg_iov = &parts[i];
    headers[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    const int sent = ::sendmmsg(socket, headers.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
    if (sent >= 0) return static_cast<size_t>(sent);
    if (errno != EINTR) return 0;
  }
}

}  // namespace

bool send_datagram(int socket, const OutgoingDatagram& d) {
  sockaddr_in6 address;
  const socklen_t length = to_sockaddr(d.to, address);
  for (;;) {
    if (::sendto(socket, d.data.data(), d.data.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&address),
                 length) >= 0)
      return true;
    if (errno != EINTR) return false;
  }
}

size_t send_datagrams(int socket, std::span<const OutgoingDatagram> datagrams, DatagramSendState& state) {
  datagrams = datagrams.first(std::min(datagrams.size(), kSendBatch));
  size_t sent = 0;
  while (sent < datagrams.size()) {
    const auto rest = datagrams.subspan(sent);
    if (state.segmentation) {
      const size_t run = segment_run(rest);
      if (run >= 2) {
        const Segmented r = send_segmented(socket, rest.first(run));
        if (r == Segmented::kSent) {
          sent += run;
          continue;
        }
        if (r == Segmented::kFull) return sent;
        state.segmentation = false;
      }
    }
    // The singles up to the next run worth segmenting, through sendmmsg.
    size_t singles = 1;
    if (state.segmentation) {
      while (singles < rest.size() && segment_run(rest.subspan(singles)) < 2) ++singles;
    } else {
      singles = rest.size();
    }
    const size_t went = send_each(socket, rest.first(singles));
    sent += went;
    if (went < singles) return sent;
  }
  return sent;
}

}  // namespace pemvo::platform
