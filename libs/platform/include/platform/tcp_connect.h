// Starting a connection on a new non-blocking stream socket and reading how
// it ended, so that a connection the system completes at once (loopback, a
// nearby host) is used without waiting for an event loop to report it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.h"

namespace pemvo::platform {

// A new non-blocking, close-on-exec stream socket of the family of
// `address` (a sockaddr of `address_size` bytes), connecting to it.
struct StartedConnection {
  int socket = -1;         // the caller's to close
  bool connected = false;  // false while the connection is still being made
};
// On failure no socket is left open.
base::Result<StartedConnection> start_connection(const void* address, size_t address_size);

// For a connection start_connection left under way, without waiting: true
// once connected, false while still being made, or why it failed.
base::Result<bool> connect_finished(int socket);

// Writes what a connected socket takes of `bytes` now, never waiting: the
// count written (0 when it takes nothing now), or the error. A peer gone
// raises no signal.
base::Result<size_t> send_now(int socket, std::span<const uint8_t> bytes);

// Closes a socket from start_connection that is not handed on.
void close_socket(int socket);

}  // namespace pemvo::platform
