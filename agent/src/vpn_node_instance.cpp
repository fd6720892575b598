/*
 * Turns a key-file path into a repeatable socket name and binds it, so the bind itself decides
 * which node may run.
 */
#include "vpn_node_instance.h"

#include <cstdint>

#include <fmt/format.h>

#include "base/unicode.h"

namespace pemvo::agent {

std::string vpn_channel_name(const std::filesystem::path& key_file) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : base::lossy_utf8(key_file.string())) {
    // The cast keeps a negative char from sign-extending into the upper bits: byte 0xE9 must enter
    // the hash as 0xE9.
    hash ^= static_cast<std::uint8_t>(c);
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("pemvo-agent-vpn-{:x}", hash);
}

base::Result<platform::BoundAbstractSocket> claim_vpn_channel(const std::filesystem::path& key_file) {
  auto bound = platform::BoundAbstractSocket::bind(vpn_channel_name(key_file));
  if (!bound.ok()) {
    return base::Error(fmt::format("這台好像已經有一個 `vpn up` 在跑（{}）", bound.error().message()));
  }
  return std::move(*bound);
}

}  // namespace pemvo::agent
