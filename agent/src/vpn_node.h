// What the `vpn` commands call in the VPN node and in Filedrop. The dispatch
// (dispatch.cpp) builds the run time each needs and runs these on it.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/cancel.h"
#include "base/result.h"
#include "cli.h"
#include "vpn.h"

namespace pemvo::agent {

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

// Runs the node until `token` is cancelled or a fatal error (on the
// caller's multi-threaded run time). With status_only it reports whether
// this device has joined and returns.
boost::asio::awaitable<base::Status> run_vpn_up(VpnUpArgs args, base::CancelToken token);

// The request's written form: compact JSON, `cmd` first (no line feed).
std::string write_ipc_request(const IpcRequest& request);

// Sends `request` to the node listening on the pipe derived from `key_file`
// and prints its replies to `out`. The channel itself is in vpn_ipc.h.
boost::asio::awaitable<base::Result<IpcOutcome>> ipc_call(Path key_file, IpcRequest request,
                                                          std::ostream& out);

// `vpn file cp`: the last value names the peer, the others are files; the
// progress line goes to `err`.
boost::asio::awaitable<base::Status> vpn_file_cp(std::vector<std::string> args, Path key_file,
                                                 std::ostream& out, std::ostream& err);
// `vpn file get`: moves what the node received into `dir`.
boost::asio::awaitable<base::Status> vpn_file_get(Path dir, Path key_file, std::ostream& out);

}  // namespace pemvo::agent
