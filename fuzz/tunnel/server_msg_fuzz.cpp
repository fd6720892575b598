// Lines from the tunnel server: the message reader must never crash, and
// whatever it accepts has a diagnostic text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tunnel/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto msg = pemvo::tunnel::parse_server_msg(line);
  if (msg.ok()) {
    const std::string text = pemvo::tunnel::debug_text(*msg);
    if (text.empty()) __builtin_trap();
  } else if (msg.error().message().empty()) {
    __builtin_trap();
  }
  return 0;
}
