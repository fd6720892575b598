// The node's packet tasks beside the router: decrypted packets to a waiting
// `vpn ping` or the user-space stack, and the search for the node's own
// direct endpoints.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/async.h"
#include "base/cancel.h"
#include "base/socket_address.h"
#include "vpn_node/login.h"
#include "vpn_node/state.h"
#include "wg/router_channels.h"

namespace pemvo::vpn_node {

using Endpoints = std::vector<base::SocketAddress>;

using AdapterEnd = boost::asio::posix::stream_descriptor;

// True when `packet` is an echo reply that a `vpn ping` waits for: the
// waiter gets the arrival time and the packet is consumed.
bool resolve_ping_reply(PingWaiters& pings, std::span<const std::uint8_t> packet);

// A waited-for echo reply is consumed; otherwise the packet is offered to
// the user-space stack without waiting, in the share of the peer whose key
// is `from`, or dropped (with a debug line when it reads as IP) when the
// node has none.
void deliver_to_netstack(NodeState& node, std::vector<std::uint8_t> packet, const wg::Key32& from);

// Whether an inbound packet belongs to the user-space stack beside the
// adapter: TCP to the PeerAPI port, or a connection the stack dialled.
bool for_the_stack(const NodeState& node, std::span<const std::uint8_t> packet);

// Takes the router's accepted packets until `token` is cancelled or the
// channel closes: waited-for echo replies are consumed, the rest goes to
// the adapter (`adapter`, with --tun) or the user-space stack. A failed
// adapter write cancels `token`.
base::Task<void> inbound_dispatch_task(base::CancelToken token, base::Receiver<wg::InboundItem> inbound,
                                       std::shared_ptr<NodeState> node, std::optional<AdapterEnd> adapter);

// Reads the adapter's packets into the router until `token` is cancelled; a
// failed read cancels `token`.
base::Task<void> tun_read_task(AdapterEnd adapter, std::shared_ptr<wg::WgRouter> router, base::CancelToken token);

// "a.b.c.d:p, [v6]:p" for logs.
std::string endpoints_text(const Endpoints& endpoints);

// One pass of discovery: the local endpoint (the address this computer
// reaches the internet from, with the UDP socket's port) and the STUN
// endpoint when `stun` answers within three tries.
base::Task<Endpoints> discover_endpoints(std::shared_ptr<meshsock::MeshSock> meshsock,
                                         std::optional<base::SocketAddress> stun, VpnTiming timing);

// A pass at start and every discovery period until `token` is cancelled; a
// list that differs from the last one is logged, given to the path
// selection and sent to the map loop (waiting for room).
base::Task<void> endpoint_discovery_task(std::optional<base::SocketAddress> stun, base::Sender<Endpoints> lists,
                                         std::shared_ptr<meshsock::MeshSock> meshsock, base::CancelToken token,
                                         VpnTiming timing);

}  // namespace pemvo::vpn_node
