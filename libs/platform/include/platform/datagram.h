// Receiving datagrams whole: Linux cuts a datagram longer than the buffer
// without saying so unless asked, and a cut datagram must not be passed on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.h"
#include "base/socket_address.h"

namespace pemvo::platform {

// Takes one datagram from `socket` (a native handle) without blocking. The
// result is the datagram's whole length, which is larger than buf.size()
// when it did not fit (only buf.size() bytes were stored, the rest is
// gone), or the error: std::errc::operation_would_block when none is
// waiting, or what the socket reports (a refused or unreachable notice of
// an earlier send, ...).
base::Result<size_t> receive_datagram(int socket, std::span<uint8_t> buf);

struct OutgoingDatagram {
  base::SocketAddress to;
  std::span<const uint8_t> data;
};

// One datagram from `socket` without blocking; false when it could not go
// (a full send buffer or an error).
bool send_datagram(int socket, const OutgoingDatagram& datagram);

// At most this many datagrams go out in one call of send_datagrams.
inline constexpr size_t kSendBatch = 64;

// What send_datagrams learned of a socket, kept by its owner between calls:
// whether the kernel cuts one large send into datagrams for it (UDP
// segmentation offload).
struct DatagramSendState {
  bool segmentation = true;
};

// Sends datagrams from `socket` (a native handle) without blocking, in as
// few system calls as it can: runs of equal-sized datagrams to one
// destination go as one send the kernel cuts up, the rest together through
// sendmmsg. The number sent, counted from the front (at most kSendBatch);
// it stops at the first send that fails (a full send buffer or an error),
// and the caller drops or retries what was not sent.
size_t send_datagrams(int socket, std::span<const OutgoingDatagram> datagrams, DatagramSendState& state);

}  // namespace pemvo::platform
