// The relay client of `vpn up`: one DERP connection to the control server's
// own host and port (path /derp), kept up with back-off for the whole run,
// its sender installed in the path selection and what it receives handed
// to the data plane.
#pragma once

#include <memory>
#include <string>

#include "base/async.h"
#include "base/cancel.h"
#include "base/result.h"
#include "control/setup_text.h"
#include "ts2021/byte_stream.h"
#include "ts2021/crypto.h"
#include "vpn_node/login.h"
#include "vpn_node/state.h"
#include "vpn_node/tasks.h"
#include "wg/router_channels.h"

namespace pemvo::vpn_node {

// "GET /derp HTTP/1.1" with Host (no port when it is the scheme's default),
// Upgrade and Connection.
std::string derp_upgrade_request(const control::ControlServer& server);

// One attempt: TCP (keep-alive on), TLS without ALPN when the address has
// it, the upgrade and the key exchange, each within its limit. The stream
// is then ready for the reader and the writer.
base::Task<base::Result<std::shared_ptr<ts2021::ByteStream>>> derp_connect(control::ControlServer server,
                                                                          ts2021::Key32 node_private, bool insecure,
                                                                          VpnTiming timing);

// Connects, runs the connection until it is lost, waits the back-off (1, 2,
// 4, … up to the cap; back to 1 after each connection) and connects again,
// until `token` is cancelled. The reader and writer of each connection run
// in `tasks`.
base::Task<void> derp_client_task(control::ControlServer server, ts2021::Key32 node_private, bool insecure,
                                  std::shared_ptr<NodeState> node, base::CancelToken token, VpnTiming timing,
                                  TaskGroup tasks);

// Sends each encrypted datagram of the router to its peer (direct or
// relay). Ends when the channel closes or the path selection is gone.
base::Task<void> net_send_task(base::Receiver<wg::OutboundItem> outbound, std::weak_ptr<meshsock::MeshSock> meshsock);

// The data plane's clocks for the whole run: WireGuard timers every
// engine tick, the path heartbeat every heartbeat; the first of each at once.
base::Task<void> clock_task(std::shared_ptr<wg::WgRouter> router, std::shared_ptr<meshsock::MeshSock> meshsock,
                            base::CancelToken token, VpnTiming timing);

}  // namespace pemvo::vpn_node
