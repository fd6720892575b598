// Receiving datagrams whole: Linux cuts a datagram longer than the buffer
// without saying so unless asked, and a cut datagram must not be passed on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.h"

namespace pemvo::platform {

// Takes one datagram from `socket` (a native handle) without blocking. The
// result is the datagram's whole length, which is larger than buf.size()
// when it did not fit (only buf.size() bytes were stored, the rest is
// gone), or the error: std::errc::operation_would_block when none is
// waiting, or what the socket reports (a refused or unreachable notice of
// an earlier send, ...).
base::Result<size_t> receive_datagram(int socket, std::span<uint8_t> buf);

}  // namespace pemvo::platform
