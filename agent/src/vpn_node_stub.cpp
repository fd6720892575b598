// Stand-ins until Filedrop is built: each fails with the not-available
// message.
#include "command_context.h"
#include "vpn_node.h"

namespace pemvo::agent {

boost::asio::awaitable<base::Status> vpn_file_cp(std::vector<std::string>, Path, std::ostream&) {
  co_return not_available("vpn file cp");
}

boost::asio::awaitable<base::Status> vpn_file_get(Path, Path, std::ostream&) {
  co_return not_available("vpn file get");
}

}  // namespace pemvo::agent
