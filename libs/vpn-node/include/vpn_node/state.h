// What one running `vpn up` shares with its tasks: the local side's view of
// the node (network map, relay flag, waiting pings, as the channel server
// and SOCKS5 read them) and the data plane's pieces.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "vpn_node/ipc_node.h"
#include "meshsock/meshsock.h"
#include "netstack/netstack.h"
#include "wg/router.h"

namespace pemvo::platform {
class TunDevice;
}

namespace pemvo::vpn_node {

struct NodeState {
  std::shared_ptr<DataPlaneView> view;
  std::shared_ptr<wg::WgRouter> router;
  std::shared_ptr<meshsock::MeshSock> meshsock;
  std::optional<netstack::NetstackHandle> stack;
  // The adapter with --tun (its reading and writing descriptors).
  std::shared_ptr<platform::TunDevice> adapter;
  std::optional<std::uint16_t> peerapi_port;
};

}  // namespace pemvo::vpn_node
