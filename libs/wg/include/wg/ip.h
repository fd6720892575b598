// IP addresses and prefixes of the data plane, as plain values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pemvo::wg {

// An IPv4 or IPv6 address. For IPv4 only the first four bytes are used and
// the rest stay zero, so == compares family and address.
struct IpAddr {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};

  static IpAddr v4_from(std::span<const std::uint8_t, 4> b);
  static IpAddr v6_from(std::span<const std::uint8_t, 16> b);
  static IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  std::size_t size() const { return v6 ? 16 : 4; }
  std::span<const std::uint8_t> view() const { return {bytes.data(), size()}; }
  // "100.64.0.1" / "fd7a::1" in the usual text form.
  std::string to_string() const;

  bool operator==(const IpAddr&) const = default;
};

// An address in standard text form with nothing before or after it.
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
