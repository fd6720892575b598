// The requests the `vpn` commands send to the running node over its local
// channel, and the call that sends one and prints the replies.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "vpn_node/config.h"

namespace pemvo::vpn_node {

// Requests of the local IPC that the `vpn` client commands send.
struct IpcPing {
  std::string peer;
  std::uint32_t count = 4;
};
struct IpcStatus {};
// A byte stream to the peer's file-sharing interface.
struct IpcFileSend {
  std::string peer;
};
// The folder the node stores received files in.
struct IpcFileDir {};
using IpcRequest = std::variant<IpcPing, IpcStatus, IpcFileSend, IpcFileDir>;

// What a call on the local pipe came to: no node listens, or the node's
// exit status for the request (its reply lines are already printed).
struct NoNode {};
using IpcOutcome = std::variant<NoNode, int>;

// The request's written form: compact JSON, `cmd` first (no line feed).
std::string write_ipc_request(const IpcRequest& request);

// Sends `request` to the node listening on the pipe derived from `key_file`
// and prints its replies to `out`. The channel itself is in ipc.h.
boost::asio::awaitable<base::Result<IpcOutcome>> ipc_call(Path key_file, IpcRequest request,
                                                          std::ostream& out);

}  // namespace pemvo::vpn_node
