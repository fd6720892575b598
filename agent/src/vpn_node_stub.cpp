// Stand-in until the VPN node is built: it fails with the not-available
// message. The VPN node replaces this file.
#include "command_context.h"
#include "vpn_node.h"

namespace pemvo::agent {

boost::asio::awaitable<base::Status> run_vpn_up(VpnUpArgs args, base::CancelToken) {
  co_return not_available(args.status_only ? "vpn status" : "vpn up");
}

}  // namespace pemvo::agent
