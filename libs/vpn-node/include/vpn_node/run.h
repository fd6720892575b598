// The node as a whole: start-up, login, the data plane and its tasks, then
// the network-map loop until cancelled. `vpn up` runs it with the real
// timings, writing to the command's output.
#pragma once

#include <functional>
#include <memory>
#include <ostream>

#include "base/async.h"
#include "base/cancel.h"
#include "base/result.h"
#include "vpn_node/config.h"
#include "vpn_node/login.h"
#include "vpn_node/state.h"

namespace pemvo::vpn_node {

// Called once the node's services run, with its shared record.
using NodeReady = std::function<void(std::shared_ptr<NodeState>)>;

// Runs the node from `config` until `token` is cancelled or a fatal error
// (on the caller's multi-threaded run time), its user-facing lines going to
// `out`. With status_only it reports whether this device has joined and
// returns. Cancels `token` on every way out, and returns only after every
// task it started has ended.
base::Task<base::Status> run_vpn_node(NodeConfig config, base::CancelToken token, std::ostream& out,
                                      VpnTiming timing = {}, NodeReady on_ready = {});

}  // namespace pemvo::vpn_node
