// The request line of the node's local channel, as any local process of the
// node's user may send it. A request that reads must survive our written
// form and read back as the same request.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vpn_node/ipc_server.h"

using namespace pemvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto request = vpn_node::parse_ipc_request(line);
  if (!request.ok()) return 0;
  const std::string written = vpn_node::write_ipc_request(*request);
  auto again = vpn_node::parse_ipc_request(written);
  if (!again.ok() || vpn_node::write_ipc_request(*again) != written) std::abort();
  return 0;
}
