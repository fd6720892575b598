// Stand-ins until the VPN node and Filedrop are built: each fails with the
// not-available message. The VPN node replaces this file.
#include "command_context.h"
#include "vpn_node.h"

namespace pemvo::agent {

boost::asio::awaitable<base::Status> run_vpn_up(VpnUpArgs args, base::CancelToken) {
  co_return not_available(args.status_only ? "vpn status" : "vpn up");
}

boost::asio::awaitable<base::Status> vpn_file_cp(std::vector<std::string>, Path, std::ostream&) {
  co_return not_available("vpn file cp");
}

boost::asio::awaitable<base::Status> vpn_file_get(Path, Path, std::ostream&) {
  co_return not_available("vpn file get");
}

}  // namespace pemvo::agent
