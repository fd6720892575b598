// The node's local side until the channel server, the status text and the
// SOCKS5 road chooser land (vpn_ipc*, vpn_socks*): the channel stays bound,
// so a second node with the same key file is still refused, but nobody is
// served; the status text is empty; SOCKS5 clients get "general failure".
#include "command_context.h"
#include "base/cancel_async.h"
#include "vpn_node_local.h"

namespace pemvo::agent {

base::Task<base::Status> ipc_serve(platform::BoundAbstractSocket channel, Path, std::shared_ptr<NodeState>,
                                   base::CancelToken token) {
  co_await base::wait_cancelled(std::move(token));
  co_return base::ok_status();
}

std::string format_status(const control::MapResponse&) { return {}; }

SocksRouter socks_router(std::shared_ptr<NodeState>) {
  return [](SocksTarget) -> boost::asio::awaitable<SocksRoad> {
    SocksRoad road;
    road.rep = 1;
    road.error = not_available("vpn up --socks5");
    co_return road;
  };
}

}  // namespace pemvo::agent
