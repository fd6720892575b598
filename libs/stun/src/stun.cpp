/*
 * Builds a Binding Request and reads the mapped address from its answer, working only on the bytes
 * passed in. is_binding_answer comes first for a received datagram, as its length check is what
 * transaction_id_of relies on; parse_stun_response then walks the attributes.
 */
#include "stun/stun.h"

#include <algorithm>

namespace pemvo::stun {

namespace {

constexpr std::uint16_t kXorMappedAddress = 0x0020;

std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

}  // namespace

std::array<std::uint8_t, kHeaderSize> binding_request(const TransactionId& id) {
  std::array<std::uint8_t, kHeaderSize> out{0x00, 0x01, 0x00, 0x00};
  std::copy(kMagicCookie.begin(), kMagicCookie.end(), out.begin() + 4);
  std::copy(id.begin(), id.end(), out.begin() + 8);
  return out;
}

bool is_binding_answer(std::span<const std::uint8_t> d) {
  return d.size() >= kHeaderSize && d[0] == 0x01 && d[1] == 0x01 &&
         std::equal(kMagicCookie.begin(), kMagicCookie.end(), d.begin() + 4);
}

TransactionId transaction_id_of(std::span<const std::uint8_t> d) {
  TransactionId id{};
  std::copy_n(d.begin() + 8, id.size(), id.begin());
  return id;
}

std::optional<base::SocketAddress> parse_stun_response(std::span<const std::uint8_t> d) {
  const std::size_t n = d.size();
  // The first attribute header ends at byte 24, so a bare 20-byte answer stops here and the reads
  // below stay in range.
  if (n < kHeaderSize || d[0] != 0x01 || d[1] != 0x01 || n < 24) return std::nullopt;
  std::size_t o = kHeaderSize;
  for (;;) {
    const std::uint16_t type = be16(d, o);
    const std::size_t len = be16(d, o + 2);
    if (o + 4 + len > n) return std::nullopt;
    if (type == kXorMappedAddress && len >= 8) {
      const auto v = d.subspan(o + 4, len);
      base::SocketAddress out;
      // The port is masked with the cookie's first two bytes: 0x3142 becomes 0x1050, port 4176.
      out.port = static_cast<std::uint16_t>(be16(v, 2) ^ 0x2112);
      if (v[1] == 1) {
        out.ip = base::IpAddress::v4(v[4] ^ kMagicCookie[0], v[5] ^ kMagicCookie[1], v[6] ^ kMagicCookie[2],
                                     v[7] ^ kMagicCookie[3]);
        return out;
      }
      if (v[1] == 2 && len >= 20) {
        std::array<std::uint8_t, 16> ip{};
        for (std::size_t i = 0; i < 16; ++i) ip[i] = v[4 + i] ^ d[4 + i];  // cookie, then transaction id
        out.ip = base::IpAddress::v6(ip);
        return out;
      }
      return std::nullopt;
    }
    // Values are padded to four bytes, so a length of 5 advances 12.
    o += 4 + (len + 3) / 4 * 4;
    if (o + 4 > n) return std::nullopt;
  }
}

}  // namespace pemvo::stun
