// TCP keep-alive settings on a connected socket: probes after the
// connection has been idle, and a limit on how long sent data may stay
// unacknowledged before the connection is dropped.
#pragma once

#include <chrono>

#include "base/result.h"

namespace pemvo::platform {

struct TcpKeepAlive {
  std::chrono::seconds idle;      // quiet time before the first probe
  std::chrono::seconds interval;  // between unanswered probes
  int probes;                     // unanswered probes before the connection drops
  // Longest time sent data may go unacknowledged before the connection
  // drops (zero: the system's default).
  std::chrono::milliseconds user_timeout;
};

// Turns keep-alive on for the socket with these settings. `socket` is the
// native handle (Asio's native_handle()).
base::Status set_tcp_keepalive(int socket, const TcpKeepAlive& settings);

}  // namespace pemvo::platform
