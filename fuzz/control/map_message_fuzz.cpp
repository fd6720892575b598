// Feeds arbitrary bytes to the map-stream decoder and, as JSON text, to the
// map reader. A decoded message must report the length it used; every
// Hostinfo read must survive a write and a second read unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "control/wire.h"

namespace control = pemvo::control;

namespace {

void check_hostinfo(const control::Hostinfo& h) {
  const std::string written = control::write_hostinfo(h);
  auto again = control::parse_record<control::Hostinfo>(written);
  if (!again.ok() || !(*again == h)) std::abort();
}

void check_map(const control::MapResponse& m) {
  if (m.node) check_hostinfo(m.node->hostinfo);
  for (const auto& peer : m.peers) check_hostinfo(peer.hostinfo);
  for (const auto& peer : m.peers_changed) check_hostinfo(peer.hostinfo);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> buffer(data, size);
  auto decoded = control::decode_map_message(buffer);
  if (decoded.ok() && decoded->has_value()) {
    const uint32_t length = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                            static_cast<uint32_t>(data[2]) << 16 |
                            static_cast<uint32_t>(data[3]) << 24;
    if ((*decoded)->consumed != size_t{4} + length || (*decoded)->consumed > size) std::abort();
    check_map((*decoded)->response);
  }
  auto parsed =
      control::parse_map_response(std::string_view(reinterpret_cast<const char*>(data), size));
  if (parsed.ok()) check_map(*parsed);
  return 0;
}
