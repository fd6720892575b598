/*
 * Encodes and decodes the plaintext side of disco messages and the 18-byte endpoint form they
 * carry. Each builder starts from the same two-byte header and appends its fields; sealing,
 * sending and receiving are left to the caller. The functions keep no state, so they may be called
 * in any order.
 */
#include "meshsock/disco.h"

#include <algorithm>

namespace pemvo::meshsock {

bool looks_like_disco(std::span<const std::uint8_t> d) {
  return d.size() >= kMinDiscoMessage && std::equal(kDiscoMagic.begin(), kDiscoMagic.end(), d.begin());
}

std::array<std::uint8_t, kWireEndpointSize> endpoint_to_wire(const base::SocketAddress& addr) {
  std::array<std::uint8_t, kWireEndpointSize> out{};
  if (addr.ip.is_v6) {
    std::copy_n(addr.ip.octets.begin(), 16, out.begin());
  } else {
    // IPv4 takes the IPv4-mapped IPv6 form: ten zero bytes, FF FF, then the four octets.
    out[10] = 0xFF;
    out[11] = 0xFF;
    std::copy_n(addr.ip.octets.begin(), 4, out.begin() + 12);
  }
  // The port is big-endian: 443 is 0x01BB and becomes 01 BB.
  out[16] = static_cast<std::uint8_t>(addr.port >> 8);
  out[17] = static_cast<std::uint8_t>(addr.port);
  return out;
}

base::SocketAddress endpoint_from_wire(std::span<const std::uint8_t, kWireEndpointSize> w) {
  base::SocketAddress out;
  out.port = static_cast<std::uint16_t>(w[16] << 8 | w[17]);
  const bool mapped = std::all_of(w.begin(), w.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
                      w[10] == 0xFF && w[11] == 0xFF;
  // Mapped addresses turn back into plain IPv4, so that they compare equal to the IPv4 addresses
  // held elsewhere. An IPv6 zone is not carried on the wire.
  if (mapped) {
    out.ip = base::IpAddress::v4(w[12], w[13], w[14], w[15]);
  } else {
    std::array<std::uint8_t, 16> octets{};
    std::copy_n(w.begin(), 16, octets.begin());
    out.ip = base::IpAddress::v6(octets);
  }
  return out;
}

bool is_usable_endpoint(const base::SocketAddress& addr) {
  if (addr.port == 0) return false;
  const auto& o = addr.ip.octets;
  if (!addr.ip.is_v6) {
    if (o[0] == 0 && o[1] == 0 && o[2] == 0 && o[3] == 0) return false;
    // 224 to 239 is the IPv4 multicast range; an address there cannot be one peer's endpoint.
    if (o[0] >= 224 && o[0] <= 239) return false;
    if (o[0] == 255 && o[1] == 255 && o[2] == 255 && o[3] == 255) return false;
    return true;
  }
  if (std::all_of(o.begin(), o.end(), [](std::uint8_t b) { return b == 0; })) return false;
  if (o[0] == 0xFF) return false;
  return true;
}

namespace {

// Type byte, then a zero byte. Fields therefore start at offset 2, where the handlers in
// meshsock.cpp read them.
std::vector<std::uint8_t> header(DiscoType type) { return {type, 0}; }

}  // namespace

std::vector<std::uint8_t> ping_plaintext(const TxId& tx, std::span<const std::uint8_t, 32> node_public) {
  auto out = header(kDiscoPing);
  out.insert(out.end(), tx.begin(), tx.end());
  out.insert(out.end(), node_public.begin(), node_public.end());
  return out;
}

std::vector<std::uint8_t> pong_plaintext(const TxId& tx, const std::optional<base::SocketAddress>& source) {
  auto out = header(kDiscoPong);
  out.insert(out.end(), tx.begin(), tx.end());
  // Without a source these 18 bytes stay zero, which keeps the pong's length the same in both
  // cases.
  std::array<std::uint8_t, kWireEndpointSize> src{};
  if (source) src = endpoint_to_wire(*source);
  out.insert(out.end(), src.begin(), src.end());
  return out;
}

std::vector<std::uint8_t> call_me_maybe_plaintext(std::span<const base::SocketAddress> endpoints) {
  auto out = header(kDiscoCallMeMaybe);
  for (const auto& e : endpoints) {
    const auto w = endpoint_to_wire(e);
    out.insert(out.end(), w.begin(), w.end());
  }
  return out;
}

}  // namespace pemvo::meshsock
