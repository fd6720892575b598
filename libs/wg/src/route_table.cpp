/*
 * Finds the most specific prefix for an address by keeping one hash map per prefix length, longest
 * first, which add() fills and lookup() probes with the address masked to each length.
 */
#include "wg/route_table.h"

#include <algorithm>

namespace pemvo::wg {

RouteTable::Masked RouteTable::mask(const IpAddr& a, std::uint8_t bits) {
  Masked m;
  const unsigned whole = bits / 8;
  std::copy_n(a.octets.begin(), whole, m.octets.begin());
  // For a /20, rest is 4 and 0xFF00 >> 4 ends in 0xF0, which keeps the third octet's top four
  // bits.
  if (const unsigned rest = bits % 8; rest != 0)
    m.octets[whole] = static_cast<std::uint8_t>(a.octets[whole] & (0xFF00u >> rest));
  return m;
}

std::size_t RouteTable::MaskedHash::operator()(const Masked& m) const noexcept {
  std::uint64_t h = 1469598103934665603ull;
  for (auto b : m.octets) h = (h ^ b) * 1099511628211ull;
  return static_cast<std::size_t>(h);
}

void RouteTable::add(const IpPrefix& prefix, const Key32& key, const std::shared_ptr<WgPeer>& peer) {
  auto& levels = prefix.addr.is_v6 ? v6_ : v4_;
  auto it = std::find_if(levels.begin(), levels.end(), [&](const Level& l) { return l.bits <= prefix.bits; });
  // Inserting before the first shorter level keeps the lengths descending, which lookup() needs
  // because it returns its first hit.
  if (it == levels.end() || it->bits != prefix.bits) it = levels.insert(it, Level{prefix.bits, {}});
  it->routes.insert_or_assign(mask(prefix.addr, prefix.bits), Route{key, peer});
}

const RouteTable::Route* RouteTable::lookup(const IpAddr& a) const {
  for (const auto& level : a.is_v6 ? v6_ : v4_) {
    const auto it = level.routes.find(mask(a, level.bits));
    if (it != level.routes.end()) return &it->second;
  }
  return nullptr;
}

}  // namespace pemvo::wg
