// Socket addresses inside rendezvous messages. IPv6 travels as its 16 octets
// and a little-endian port (18 bytes); IPv4 is mixed with a microsecond
// clock into a 128-bit number sent as its significant little-endian bytes,
// so the same address looks different in every message. The ID server
// shares this format.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pemvo::rd_core {

// An IP address and port without any socket library in sight. For IPv4 only
// the first four octets of `octets` are used.
struct SocketAddr {
  bool is_v6 = false;
  std::array<uint8_t, 16> octets{};
  uint16_t port = 0;

  static SocketAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port);
  static SocketAddr v6(const std::array<uint8_t, 16>& octets, uint16_t port);
  // "1.2.3.4:80" or "[2001:db8::1]:80"; nothing on anything else.
  static std::optional<SocketAddr> parse(const std::string& text);

  std::array<uint8_t, 4> v4_octets() const { return {octets[0], octets[1], octets[2], octets[3]}; }
  // Same notation as parse().
  std::string to_string() const;

  bool operator==(const SocketAddr& o) const;
};

// The clock value the encoder mixes in: microseconds since the Unix epoch
// reduced to 32 bits, 0 for a clock before 1970.
uint32_t socket_addr_stamp(int64_t unix_micros);
// The system wall clock in microseconds since the Unix epoch.
int64_t wall_clock_micros();

// Encodes with the given clock reading (tests and callers with their own
// clock); IPv4-mapped and IPv4-compatible IPv6 addresses other than ::1 are
// sent in the IPv4 form.
std::vector<uint8_t> encode_socket_addr(const SocketAddr& addr, int64_t unix_micros);
// Same, reading the wall clock.
std::vector<uint8_t> encode_socket_addr(const SocketAddr& addr);

// 18 bytes: IPv6; 0..16 bytes: IPv4 form (always some address); any other
// length: nothing. Needs no clock.
std::optional<SocketAddr> decode_socket_addr(std::span<const uint8_t> bytes);

// The same operations under the names the host's connection code uses.
inline std::vector<uint8_t> mangle_address(const SocketAddr& addr) {
  return encode_socket_addr(addr);
}
inline std::optional<SocketAddr> demangle_address(std::span<const uint8_t> bytes) {
  return decode_socket_addr(bytes);
}

}  // namespace pemvo::rd_core
