// Starting a connection on a non-blocking stream socket and reading how it
// ended, so that a connection the system completes at once (loopback, a
// nearby host) is used without waiting for an event loop to report it.
#pragma once

#include <cstddef>

#include "base/result.h"

namespace pemvo::platform {

// Starts connecting non-blocking socket `socket` to the address `address`
// (a sockaddr of `address_size` bytes): true when connected already, false
// while the connection is still being made, or why it failed.
base::Result<bool> start_connect(int socket, const void* address, size_t address_size);

// For a connection start_connect left under way, without waiting: true once
// connected, false while still being made, or why it failed.
base::Result<bool> connect_finished(int socket);

}  // namespace pemvo::platform
