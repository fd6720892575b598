// Feeds arbitrary bytes to the map-stream decoder and, as text, to the map
// reader, the registration and key-answer readers and the time and
// socket-address parsers. A decoded message must report the length it used;
// every Hostinfo read, time and socket address must survive a write and a
// second read unchanged.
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
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = control::parse_map_response(text);
  if (parsed.ok()) check_map(*parsed);
  (void)control::read_server_keys(text);
  auto reg = control::read_register_response(text);
  if (reg.ok()) {
    auto created = control::format_time(reg->user.created);
    if (created.ok() && !(control::parse_time(*created).value() == reg->user.created)) std::abort();
  }
  auto time = control::parse_time(text);
  if (time.ok()) {
    auto written = control::format_time(*time);
    if (!written.ok() || !(control::parse_time(*written).value() == *time)) std::abort();
  }
  auto addr = pemvo::base::parse_socket_address(text);
  if (addr && pemvo::base::parse_socket_address(pemvo::base::format_socket_address(*addr)) != addr) {
    std::abort();
  }
  return 0;
}
