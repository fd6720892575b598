// IP addresses (the shared base::IpAddress) and the prefixes of the data
// plane.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/socket_address.h"

namespace pemvo::wg {

using IpAddr = base::IpAddress;

IpAddr ipv4_from(std::span<const std::uint8_t, 4> b);
IpAddr ipv6_from(std::span<const std::uint8_t, 16> b);
inline std::string to_string(const IpAddr& a) { return base::format_ip_address(a); }

// An address in standard text form with nothing before or after it (no zone).
std::optional<IpAddr> parse_ip_addr(std::string_view text);

// A prefix as written: the address keeps its host bits.
struct IpPrefix {
  IpAddr addr;
  std::uint8_t bits = 0;

  // Same family and the first `bits` bits equal.
  bool contains(const IpAddr& a) const;
  bool operator==(const IpPrefix&) const = default;
};

// "address/length" with a length of at most 32 (IPv4) or 128 (IPv6) in
// decimal; a bare address is not a prefix.
std::optional<IpPrefix> parse_ip_prefix(std::string_view text);

struct IpAddrHash {
  std::size_t operator()(const IpAddr& a) const noexcept;
};

}  // namespace pemvo::wg
