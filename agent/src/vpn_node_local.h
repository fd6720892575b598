// What the node's start-up hands to its local side: the channel server on
// the socket the node bound before login, the control layer of the status
// text, and the road chooser of the SOCKS5 proxy.
#pragma once

#include <memory>
#include <string>

#include "base/async.h"
#include "base/cancel.h"
#include "base/result.h"
#include "control/records.h"
#include "platform/abstract_socket.h"
#include "vpn.h"
#include "vpn_node_state.h"
#include "vpn_socks.h"

namespace pemvo::agent {

// Serves `vpn status`, `vpn ping` and the file commands on `channel` (bound,
// not yet listening) until `token` is cancelled (success) or the channel
// fails (that error).
base::Task<base::Status> ipc_serve(platform::BoundAbstractSocket channel, Path key_file,
                                   std::shared_ptr<NodeState> node, base::CancelToken token);

// The control layer of the status text: what the network map holds.
std::string format_status(const control::MapResponse& netmap);

// Which road a SOCKS5 target takes: into the private network through the
// user-space stack, or straight from this computer.
SocksRouter socks_router(std::shared_ptr<NodeState> node);

}  // namespace pemvo::agent
