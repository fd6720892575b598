/*
 * Parses addresses and prefixes from text, tests whether a prefix holds an address, and hashes
 * addresses for lookup tables. Malformed text gives an empty result, and the two address families
 * never match each other.
 */
#include "wg/ip.h"

#include <algorithm>
#include <cstring>

namespace pemvo::wg {

IpAddr ipv4_from(std::span<const std::uint8_t, 4> b) { return IpAddr::v4(b[0], b[1], b[2], b[3]); }

IpAddr ipv6_from(std::span<const std::uint8_t, 16> b) {
  IpAddr a;
  a.is_v6 = true;
  std::copy(b.begin(), b.end(), a.octets.begin());
  return a;
}

std::optional<IpAddr> parse_ip_addr(std::string_view text) {
  auto a = base::parse_ip_address(text);
  if (!a || a->zone != 0) return std::nullopt;
  return a;
}

bool IpPrefix::contains(const IpAddr& a) const {
  if (a.is_v6 != addr.is_v6) return false;
  // Whole bytes are compared first, then the leftover bits under a mask: /20 gives 2 bytes and 4
  // bits, with mask 0xFF00 >> 4 cut to 0xF0.
  const unsigned whole = bits / 8;
  if (std::memcmp(a.octets.data(), addr.octets.data(), whole) != 0) return false;
  const unsigned rest = bits % 8;
  // Also keeps /128 from reading octet 16, one past the end.
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF00u >> rest);
  return (a.octets[whole] & mask) == (addr.octets[whole] & mask);
}

std::optional<IpPrefix> parse_ip_prefix(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = parse_ip_addr(text.substr(0, slash));
  if (!addr) return std::nullopt;
  const std::string_view len = text.substr(slash + 1);
  // At most three digits keeps the number below 1000, so it cannot overflow before the range
  // check.
  if (len.empty() || len.size() > 3) return std::nullopt;
  unsigned bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + static_cast<unsigned>(c - '0');
  }
  if (bits > (addr->is_v6 ? 128u : 32u)) return std::nullopt;
  return IpPrefix{*addr, static_cast<std::uint8_t>(bits)};
}

std::size_t IpAddrHash::operator()(const IpAddr& a) const noexcept {
  std::uint64_t h = 1469598103934665603ull ^ (a.is_v6 ? 6u : 4u);
  const std::size_t n = a.is_v6 ? 16 : 4;
  for (std::size_t i = 0; i < n; ++i) h = (h ^ a.octets[i]) * 1099511628211ull;
  return static_cast<std::size_t>(h);
}

}  // namespace pemvo::wg
