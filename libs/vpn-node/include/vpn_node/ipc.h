// The node's local channel, client side (its socket is `vpn_channel_path`):
// connecting (with the busy retries), one reply line, and the whole
// request/reply call.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "base/result.h"
#include "vpn_node/ipc_request.h"

namespace pemvo::vpn_node {

using IpcPipe = boost::asio::local::stream_protocol::socket;

struct IpcClientTiming {
  // A full backlog is retried this many times, this far apart.
  int busy_retries = 20;
  std::chrono::milliseconds busy_retry_delay{50};
};

// An open channel to the node of `key_file`, or none when none can be
// opened (no node, a node of another user, busy after every retry).
boost::asio::awaitable<std::optional<IpcPipe>> ipc_connect(Path key_file,
                                                           IpcClientTiming timing = {});

// Longest reply line `ipc_read_reply` takes, line feed excluded.
inline constexpr size_t kMaxIpcReplyLine = 4095;

// Reads exactly one line (without its line feed) byte by byte, so the bytes
// after it stay in the pipe; the end of the stream ends the line too.
boost::asio::awaitable<base::Result<std::string>> ipc_read_reply(IpcPipe& pipe);

// The exit code a code line carries (the text after the NUL): an optional
// sign and decimal digits within 32 bits, else 1.
int32_t parse_ipc_exit_code(std::string_view text);

// ipc_call over an already open pipe: sends the request line and prints the
// reply's text lines to `out`; the code line's value, or 1 when none came.
boost::asio::awaitable<base::Result<int32_t>> ipc_exchange(IpcPipe& pipe, IpcRequest request,
                                                           std::ostream& out);

// Server side: the longest request line taken, line feed excluded.
inline constexpr size_t kMaxIpcRequestLine = 65536;

struct IpcRequestLine {
  std::string line;   // without the line feed
  std::string after;  // bytes that came after it
};

// Reads a client's request line; the end of the stream ends a line too.
// None when the line grows past kMaxIpcRequestLine, is not complete within
// `limit`, or the stream ends before any byte: such a client is closed
// without a reply.
boost::asio::awaitable<std::optional<IpcRequestLine>> read_ipc_request_line(IpcPipe& pipe,
                                                                            std::chrono::milliseconds limit);

}  // namespace pemvo::vpn_node
