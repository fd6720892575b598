// The node's local channel, server side: one request line per connection,
// answered from the running node (status report, pings, the Filedrop byte
// stream and receive folder). Only the node's own user is served.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/cancel.h"
#include "base/result.h"
#include "control/records.h"
#include "platform/local_channel.h"
#include "vpn_node/ipc.h"
#include "vpn_node/ipc_request.h"
#include "wg/ip.h"

namespace pemvo::vpn_node {

class NodeView;

// The channel's waits; the node's timing holds them and tests shrink them.
struct IpcServerTiming {
  // A request line not complete within this is dropped unanswered.
  std::chrono::milliseconds request_line{10000};
  // Wait for one echo reply, and the spacing of echo requests.
  std::chrono::milliseconds ping_wait{3000};
  std::chrono::milliseconds ping_spacing{1000};
  // Dial of a Filedrop byte stream through the user-space stack.
  std::chrono::milliseconds file_dial{15000};
};

// One request line: members in any order, unknown ones ignored, a member
// twice, a count outside 32 bits or nesting beyond 128 levels refused.
base::Result<IpcRequest> parse_ipc_request(std::string_view line);

struct PingTarget {
  std::string short_name;  // lower case
  wg::IpAddr address;      // the peer's first IPv4 address
};
// The peer a `vpn ping` names: by whole name, first label or IPv4 address
// (trailing dots and ASCII case ignored). Peers without IPv4 never match.
std::optional<PingTarget> find_ping_target(const control::MapResponse& map, std::string_view peer);

// Whether one of the node's Addresses has exactly `addr` before its "/".
bool node_has_address(const control::Node& node, const wg::IpAddr& addr);

// The port of the peer's file-sharing interface ("peerapi4", else "peerapi6").
std::optional<uint16_t> peer_peerapi_port(const control::Node& node);

// The peer a Filedrop send names: by whole name, first label (trailing ":"
// and "." ignored, ASCII case too) or any of its addresses.
const control::Node* find_file_peer(const control::MapResponse& map, std::string_view peer);

// Serves one connected client (already checked to be of our own user).
boost::asio::awaitable<base::Status> ipc_dispatch(IpcPipe pipe, std::shared_ptr<NodeView> node,
                                                  IpcServerTiming timing = {});

// Listens on the channel the node bound at start and serves each client on
// a strand of its own until `token` is cancelled (success) or accepting
// fails. Connections from other users are closed unanswered.
boost::asio::awaitable<base::Status> ipc_serve(platform::LocalChannelClaim claim, std::shared_ptr<NodeView> node,
                                               base::CancelToken token, IpcServerTiming timing = {});

}  // namespace pemvo::vpn_node
