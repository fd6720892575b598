/*
 * Turns on TCP keepalive for a socket and sets its timings, with each value passing through one
 * range-checked helper.
 */
#include "platform/tcp_keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>

#include <fmt/format.h>

namespace pemvo::platform {

namespace {
base::Status set_int(int socket, int level, int option, long long value, const char* what) {
  int err = 0;
  // Checked before the cast, which would turn 3000000000 into a negative int; such a value gets
  // EINVAL and the same message as a refusal by the kernel.
  if (value < 0 || value > INT_MAX) {
    err = EINVAL;
  } else {
    const int v = static_cast<int>(value);
    if (setsockopt(socket, level, option, &v, sizeof v) != 0) err = errno;
  }
  if (err == 0) return {};
  return base::Error::from_errno(err).context(fmt::format("設定 {} = {} 失敗", what, value));
}
}  // namespace

base::Status set_tcp_keepalive(int socket, const TcpKeepAlive& s) {
  PEMVO_CHECK(set_int(socket, SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"));
  PEMVO_CHECK(set_int(socket, IPPROTO_TCP, TCP_KEEPIDLE, s.idle.count(), "TCP_KEEPIDLE"));
  PEMVO_CHECK(set_int(socket, IPPROTO_TCP, TCP_KEEPINTVL, s.interval.count(), "TCP_KEEPINTVL"));
  PEMVO_CHECK(set_int(socket, IPPROTO_TCP, TCP_KEEPCNT, s.probes, "TCP_KEEPCNT"));
  // The kernel takes this one in milliseconds, but idle and interval in seconds; count() passes
  // the bare number.
  PEMVO_CHECK(
      set_int(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, s.user_timeout.count(), "TCP_USER_TIMEOUT"));
  return {};
}

}  // namespace pemvo::platform
