#include "wg/ip.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace pemvo::wg {

IpAddr IpAddr::v4_from(std::span<const std::uint8_t, 4> b) {
  IpAddr a;
  std::copy(b.begin(), b.end(), a.bytes.begin());
  return a;
}

IpAddr IpAddr::v6_from(std::span<const std::uint8_t, 16> b) {
  IpAddr a;
  a.v6 = true;
  std::copy(b.begin(), b.end(), a.bytes.begin());
  return a;
}

IpAddr IpAddr::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  const std::uint8_t o[4] = {a, b, c, d};
  return v4_from(std::span<const std::uint8_t, 4>(o, 4));
}

std::string IpAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

std::optional<IpAddr> parse_ip_addr(std::string_view text) {
  // inet_pton wants a terminated string and accepts only the standard forms.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN] = {};
  std::memcpy(buf, text.data(), text.size());
  IpAddr a;
  if (text.find(':') != std::string_view::npos) {
    if (inet_pton(AF_INET6, buf, a.bytes.data()) != 1) return std::nullopt;
    a.v6 = true;
    return a;
  }
  if (inet_pton(AF_INET, buf, a.bytes.data()) != 1) return std::nullopt;
  return a;
}

bool IpPrefix::contains(const IpAddr& a) const {
  if (a.v6 != addr.v6) return false;
  const unsigned whole = bits / 8;
  if (std::memcmp(a.bytes.data(), addr.bytes.data(), whole) != 0) return false;
  const unsigned rest = bits % 8;
  if (rest == 0) return true;
  const std::uint8_t mask = static_cast<std::uint8_t>(0xFF00u >> rest);
  return (a.bytes[whole] & mask) == (addr.bytes[whole] & mask);
}

std::optional<IpPrefix> parse_ip_prefix(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = parse_ip_addr(text.substr(0, slash));
  if (!addr) return std::nullopt;
  const std::string_view len = text.substr(slash + 1);
  if (len.empty() || len.size() > 3) return std::nullopt;
  unsigned bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + static_cast<unsigned>(c - '0');
  }
  if (bits > (addr->v6 ? 128u : 32u)) return std::nullopt;
  return IpPrefix{*addr, static_cast<std::uint8_t>(bits)};
}

std::size_t IpAddrHash::operator()(const IpAddr& a) const noexcept {
  // FNV-1a over family and bytes; flow keys are local, not attacker chosen
  // beyond what a peer may send anyway, and the table is purged by age.
  std::uint64_t h = 1469598103934665603ull ^ (a.v6 ? 6u : 4u);
  for (std::size_t i = 0; i < a.size(); ++i) h = (h ^ a.bytes[i]) * 1099511628211ull;
  return static_cast<std::size_t>(h);
}

}  // namespace pemvo::wg
