// IP addresses and socket addresses in their standard text forms, without any
// socket library: "192.0.2.1", "2001:db8::1", "fe80::1%2" (a numeric zone),
// and "192.0.2.1:80" / "[2001:db8::1%2]:80" with a decimal port.
//
// Written IPv6 text is the RFC 5952 form: lower case, no leading zeros, the
// longest run of two or more zero groups (the first of equal runs) as "::",
// and IPv4-mapped addresses with their last 32 bits in dotted form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pemvo::base {

struct IpAddress {
  bool is_v6 = false;
  // IPv4 uses the first four octets; the rest stay zero.
  std::array<uint8_t, 16> octets{};
  // IPv6 zone index; 0 = none.
  uint32_t zone = 0;

  static IpAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return IpAddress{false, {a, b, c, d}, 0};
  }
  static IpAddress v6(const std::array<uint8_t, 16>& octets, uint32_t zone = 0) {
    return IpAddress{true, octets, zone};
  }
  bool operator==(const IpAddress&) const = default;
};

struct SocketAddress {
  IpAddress ip;
  uint16_t port = 0;
  bool operator==(const SocketAddress&) const = default;
};

// Dotted-quad IPv4 (no leading zeros) or IPv6 with an optional "%<digits>"
// zone. Nothing for anything else (host names, brackets, spaces).
std::optional<IpAddress> parse_ip_address(std::string_view text);
std::string format_ip_address(const IpAddress& ip);

// "a.b.c.d:port" or "[v6]:port" (port 0-65535 in decimal).
std::optional<SocketAddress> parse_socket_address(std::string_view text);
std::string format_socket_address(const SocketAddress& addr);

}  // namespace pemvo::base
