/*
 * Holds socket addresses and converts them to and from text and the compact byte form used in
 * rendezvous messages. IPv6 takes exactly 18 bytes; IPv4 is mixed with a time stamp and takes at
 * most 16, so the length alone tells the decoder which it has. The stamp travels inside the bytes,
 * so decoding needs no clock. Encoder and decoder share one bit layout and must change together.
 */
#include "rd_core/socket_addr.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/clock.h"
#include "base/socket_address.h"

namespace pemvo::rd_core {

namespace {
using u128 = unsigned __int128;
}

SocketAddr SocketAddr::v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  SocketAddr s;
  s.octets[0] = a;
  s.octets[1] = b;
  s.octets[2] = c;
  s.octets[3] = d;
  s.port = port;
  return s;
}

SocketAddr SocketAddr::v6(const std::array<uint8_t, 16>& octets, uint16_t port) {
  SocketAddr s;
  s.is_v6 = true;
  s.octets = octets;
  s.port = port;
  return s;
}

bool SocketAddr::operator==(const SocketAddr& o) const {
  if (is_v6 != o.is_v6 || port != o.port) return false;
  // For IPv4 only the first four octets have meaning, so the rest must not affect equality.
  return is_v6 ? octets == o.octets : std::memcmp(octets.data(), o.octets.data(), 4) == 0;
}

std::optional<SocketAddr> SocketAddr::parse(const std::string& text) {
  auto parsed = base::parse_socket_address(text);
  // Rendezvous messages carry no zone.
  if (!parsed || parsed->ip.zone != 0) return std::nullopt;
  SocketAddr s;
  s.is_v6 = parsed->ip.is_v6;
  s.octets = parsed->ip.octets;
  s.port = parsed->port;
  return s;
}

std::string SocketAddr::to_string() const {
  base::IpAddress ip;
  ip.is_v6 = is_v6;
  ip.octets = octets;
  if (!is_v6) std::fill(ip.octets.begin() + 4, ip.octets.end(), 0);
  return base::format_socket_address({ip, port});
}

uint32_t socket_addr_stamp(int64_t unix_micros) {
  // Keeps the low 32 bits, which wrap about every 71.6 minutes. That does not disturb decoding,
  // which only subtracts the same stamp again.
  return unix_micros < 0 ? 0 : static_cast<uint32_t>(static_cast<uint64_t>(unix_micros));
}

int64_t wall_clock_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             base::SystemClock::instance().wall_now().time_since_epoch())
      .count();
}

std::vector<uint8_t> encode_socket_addr(const SocketAddr& input, int64_t unix_micros) {
  SocketAddr addr = input;
  if (addr.is_v6) {
    static const uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    bool first_ten_zero = true;
    for (int i = 0; i < 10; ++i) first_ten_zero = first_ten_zero && addr.octets[i] == 0;
    bool mid = (addr.octets[10] == 0 && addr.octets[11] == 0) ||
               (addr.octets[10] == 0xFF && addr.octets[11] == 0xFF);
    // IPv4 carried in IPv6 form, as ::ffff:a.b.c.d or ::a.b.c.d, is sent as plain IPv4 and comes
    // back as such. The loopback ::1 fits the second pattern and is exempted, or it would turn
    // into 0.0.0.1.
    if (std::memcmp(addr.octets.data(), loopback, 16) != 0 && first_ten_zero && mid) {
      addr = SocketAddr::v4(addr.octets[12], addr.octets[13], addr.octets[14], addr.octets[15],
                            addr.port);
    }
  }
  if (addr.is_v6) {
    std::vector<uint8_t> out(addr.octets.begin(), addr.octets.end());
    // The port follows the octets low byte first, and zeros are not trimmed here, as the length
    // marks the family.
    out.push_back(static_cast<uint8_t>(addr.port & 0xFF));
    out.push_back(static_cast<uint8_t>(addr.port >> 8));
    return out;
  }
  const uint64_t tm = socket_addr_stamp(unix_micros);
  const uint64_t ip = static_cast<uint64_t>(addr.octets[0]) |
                      static_cast<uint64_t>(addr.octets[1]) << 8 |
                      static_cast<uint64_t>(addr.octets[2]) << 16 |
                      static_cast<uint64_t>(addr.octets[3]) << 24;
  const u128 v = (static_cast<u128>(ip + tm) << 49) + (static_cast<u128>(tm) << 17) +
                 static_cast<u128>((tm & 0xFFFF) + addr.port);
  std::vector<uint8_t> out(16);
  for (int i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
  while (!out.empty() && out.back() == 0) out.pop_back();
  return out;
}

std::vector<uint8_t> encode_socket_addr(const SocketAddr& addr) {
  return encode_socket_addr(addr, wall_clock_micros());
}

std::optional<SocketAddr> decode_socket_addr(std::span<const uint8_t> bytes) {
  if (bytes.size() == 18) {
    std::array<uint8_t, 16> octets;
    std::memcpy(octets.data(), bytes.data(), 16);
    return SocketAddr::v6(octets, static_cast<uint16_t>(bytes[16] | bytes[17] << 8));
  }
  if (bytes.size() > 16) return std::nullopt;
  u128 v = 0;
  for (size_t i = 0; i < bytes.size(); ++i) v |= static_cast<u128>(bytes[i]) << (8 * i);
  const uint32_t tm = static_cast<uint32_t>(v >> 17);
  const uint32_t ip = static_cast<uint32_t>(static_cast<uint64_t>(v >> 49) - tm);
  // The 16-bit cast drops the carry the encoder may have left in bit 16: stamp 0xFFFF and port 80
  // are stored as 0x1004F, and subtracting gives 0x50 again.
  const uint16_t port = static_cast<uint16_t>(static_cast<uint32_t>(v) - tm);
  return SocketAddr::v4(static_cast<uint8_t>(ip), static_cast<uint8_t>(ip >> 8),
                        static_cast<uint8_t>(ip >> 16), static_cast<uint8_t>(ip >> 24), port);
}

}  // namespace pemvo::rd_core
