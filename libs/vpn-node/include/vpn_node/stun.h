// Which STUN server endpoint discovery asks: the first node of the lowest
// numbered DERP region that has nodes decides the port, and its address (or
// host name), then the control server's host, are tried in turn.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/socket_address.h"
#include "control/records.h"

namespace pemvo::vpn_node {

struct StunCandidates {
  std::uint16_t port = 0;
  std::vector<std::string> hosts;  // in the order they are tried
};

// Nothing when the map has no DERP map, no region has nodes, or the deciding
// node's STUNPort is -1 or above 65535 (0 stands for 3478). No other region
// or node is tried.
std::optional<StunCandidates> stun_candidates(const control::MapResponse& netmap, const std::string& server_host);

// The first IPv4 address that a candidate resolves to; nothing when none
// does (lookup failures just move on: discovery then runs without STUN).
base::Task<std::optional<base::SocketAddress>> choose_stun_server(control::MapResponse netmap,
                                                                  std::string server_host);

}  // namespace pemvo::vpn_node
