/*
 * Reads the header fields that filtering and flow tracking need from raw IP packets, and builds
 * and recognises ICMP echo messages. Every parser goes through read_ip_header first, which proves
 * the fixed header is present, so later address reads need no length check. Fields beyond the IP
 * header are checked one by one. The builders fill in all other bytes before they take a checksum.
 */
#include "wg/packet.h"

#include <algorithm>

namespace pemvo::wg {

namespace {

// Does no bounds check; callers make sure that at + 1 is inside the span.
std::uint16_t be16(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]);
}

void put_be16(std::span<std::uint8_t> p, std::size_t at, std::uint16_t v) {
  p[at] = static_cast<std::uint8_t>(v >> 8);
  p[at + 1] = static_cast<std::uint8_t>(v);
}

struct IpHeader {
  unsigned version;
  std::size_t header_len;
  std::uint8_t protocol;
};

std::optional<IpHeader> read_ip_header(std::span<const std::uint8_t> p) {
  if (p.empty()) return std::nullopt;
  const unsigned version = p[0] >> 4;
  if (version == 4) {
    // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, 0x46 gives 24 with options.
    const std::size_t hl = static_cast<std::size_t>(p[0] & 0x0F) * 4;
    if (hl < 20 || p.size() < hl) return std::nullopt;
    return IpHeader{4, hl, p[9]};
  }
  if (version == 6) {
    if (p.size() < 40) return std::nullopt;
    // Extension headers are not walked: protocol is the first next-header value, and the header
    // length stays 40.
    return IpHeader{6, 40, p[6]};
  }
  return std::nullopt;
}

// Writes the checksum of `range` into its bytes [at, at+2), which must be
// zero while the sum is taken.
void store_checksum(std::span<std::uint8_t> range, std::size_t at) {
  range[at] = 0;
  range[at + 1] = 0;
  put_be16(range, at, internet_checksum(range));
}

}  // namespace

std::uint16_t internet_checksum(std::span<const std::uint8_t> data) {
  std::uint32_t sum = 0;
  std::size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += static_cast<std::uint32_t>((data[i] << 8) | data[i + 1]);
  // An odd last byte counts as the high half of a word padded with zero. The loop below folds
  // carries back in: 0x1FFFE becomes 0xFFFE + 1 = 0xFFFF, whose complement is 0.
  if (i < data.size()) sum += static_cast<std::uint32_t>(data[i]) << 8;
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

std::optional<PacketInfo> parse_packet_info(std::span<const std::uint8_t> p) {
  const auto h = read_ip_header(p);
  if (!h) return std::nullopt;
  PacketInfo info;
  info.header_len = h->header_len;
  info.protocol = h->protocol;
  if (h->version == 4) {
    info.src = ipv4_from(p.subspan<12, 4>());
    info.dst = ipv4_from(p.subspan<16, 4>());
  } else {
    info.src = ipv6_from(p.subspan<8, 16>());
    info.dst = ipv6_from(p.subspan<24, 16>());
  }
  const std::size_t hl = h->header_len;
  switch (h->protocol) {
    case kProtoIcmp:
    case kProtoIcmpV6:
      // ICMP has no ports, so the echo identifier stands in for the source port and the message
      // type for the destination port. A truncated packet leaves the field at its default.
      if (p.size() >= hl + 6) info.src_port = be16(p, hl + 4);
      if (p.size() > hl) info.dst_port = p[hl];
      break;
    case kProtoTcp:
    case kProtoUdp:
      if (p.size() >= hl + 2) info.src_port = be16(p, hl);
      if (p.size() >= hl + 4) info.dst_port = be16(p, hl + 2);
      break;
    default:
      break;
  }
  return info;
}

std::vector<std::uint8_t> build_icmp_echo(const IpAddr& src, const IpAddr& dst,
                                          std::uint16_t identifier, std::uint16_t sequence,
                                          std::span<const std::uint8_t> payload) {
  // 20 bytes of IPv4 header plus 8 of ICMP header. Only the first 4 octets of each address are
  // used, so both must be IPv4.
  std::vector<std::uint8_t> out(28 + payload.size(), 0);
  std::span<std::uint8_t> p(out);
  p[0] = 0x45;
  put_be16(p, 2, static_cast<std::uint16_t>(out.size()));
  p[8] = 64;
  p[9] = kProtoIcmp;
  std::copy_n(src.octets.begin(), 4, p.begin() + 12);
  std::copy_n(dst.octets.begin(), 4, p.begin() + 16);
  p[20] = 8;
  put_be16(p, 24, identifier);
  put_be16(p, 26, sequence);
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  store_checksum(p.first(20), 10);
  // Covers the ICMP header and payload, so it must follow the payload copy.
  store_checksum(p.subspan(20), 2);
  return out;
}

std::optional<EchoReply> parse_icmp_echo_reply(std::span<const std::uint8_t> p) {
  const auto h = read_ip_header(p);
  if (!h || h->protocol != kProtoIcmp) return std::nullopt;
  const std::size_t hl = h->header_len;
  if (p.size() <= hl || p[hl] != 0) return std::nullopt;
  // The identifier and sequence number end at byte 8 of the ICMP header.
  if (p.size() < hl + 8) return std::nullopt;
  return EchoReply{be16(p, hl + 4), be16(p, hl + 6)};
}

std::optional<std::vector<std::uint8_t>> build_icmp_echo_reply(
    std::span<const std::uint8_t> request) {
  const auto h = read_ip_header(request);
  if (!h || h->version != 4 || h->protocol != kProtoIcmp) return std::nullopt;
  const std::size_t hl = h->header_len;
  if (request.size() <= hl || request[hl] != 8) return std::nullopt;
  // Four bytes are enough for the type and the checksum rewritten below.
  if (request.size() < hl + 4) return std::nullopt;
  std::vector<std::uint8_t> out(request.begin(), request.end());
  std::span<std::uint8_t> p(out);
  // Source and destination trade places; identifier, sequence and payload stay as received, so the
  // requester can match the reply.
  std::swap_ranges(p.begin() + 12, p.begin() + 16, p.begin() + 16);
  p[8] = 64;
  // Spans hl bytes, not 20, because the copied header may carry options.
  store_checksum(p.first(hl), 10);
  p[hl] = 0;
  store_checksum(p.subspan(hl), 2);
  return out;
}

}  // namespace pemvo::wg
