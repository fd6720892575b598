// `vpn up` as a whole: start-up, the data plane and its tasks, then the
// network-map loop until cancelled. run_vpn_up runs this with the real
// timings on standard output.
#pragma once

#include <functional>
#include <memory>
#include <ostream>

#include "base/async.h"
#include "base/cancel.h"
#include "base/result.h"
#include "vpn.h"
#include "vpn_node_login.h"
#include "vpn_node_state.h"

namespace pemvo::agent {

// Called once the node's services run, with its shared record.
using NodeReady = std::function<void(std::shared_ptr<NodeState>)>;

// Cancels `token` on every way out, and returns only after every task it
// started has ended.
base::Task<base::Status> run_vpn_node(VpnUpArgs args, base::CancelToken token, std::ostream& out, VpnTiming timing,
                                      NodeReady on_ready = {});

}  // namespace pemvo::agent
