// Hand-built TCP segments (IPv4 and IPv6, checksums filled in) and their
// reading, for driving the stack without a peer stack.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "wg/ip.h"
#include "wg/packet.h"

namespace pemvo::netstack::test {

using Bytes = std::vector<std::uint8_t>;

// Bits of the TCP flags byte, combined with |, so a SYN-ACK is kSyn | kAck = 0x12.
inline constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;

// One TCP segment in host byte order, used both as input to build_segment and as the result of
// read_segment. Header options have no field here: building writes none and reading skips them.
struct Segment {
  wg::IpAddr src, dst;
  std::uint16_t sport = 0, dport = 0;
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
  Bytes payload;
  std::uint16_t window = 65535;
};

// a < b in sequence space.
inline bool seq_lt(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }

// Writes the low 16 bits of v in network byte order. The buffer must already hold at + 2 bytes, as
// nothing is resized.
inline void put16(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
inline void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  put16(b, at, v >> 16);
  put16(b, at + 2, v & 0xFFFF);
}
// The bytes are promoted to int before the shift, so the high byte is not lost: 0x12, 0x34 gives
// 0x1234.
inline std::uint32_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at] << 8 | b[at + 1]);
}
inline std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
  return get16(b, at) << 16 | get16(b, at + 2);
}

// Builds the whole IP packet in one zero-filled buffer. The family is taken from src alone, so dst
// must be of the same family. The length fields are 16 bits wide, which bounds the payload.
inline Bytes build_segment(const Segment& s) {
  const bool v6 = s.src.is_v6;
  const std::size_t ip_len = v6 ? 40 : 20;
  const std::size_t tcp_len = 20 + s.payload.size();
  Bytes p(ip_len + tcp_len, 0);
  if (v6) {
    p[0] = 0x60;
    put16(p, 4, static_cast<std::uint32_t>(tcp_len));
    p[6] = wg::kProtoTcp;
    p[7] = 64;
    std::copy_n(s.src.octets.begin(), 16, p.begin() + 8);
    std::copy_n(s.dst.octets.begin(), 16, p.begin() + 24);
  } else {
    p[0] = 0x45;
    put16(p, 2, static_cast<std::uint32_t>(p.size()));
    p[8] = 64;
    p[9] = wg::kProtoTcp;
    std::copy_n(s.src.octets.begin(), 4, p.begin() + 12);
    std::copy_n(s.dst.octets.begin(), 4, p.begin() + 16);
    // Must come after the other IPv4 header fields are set and while bytes 10 and 11 are still
    // zero, since the sum covers all 20 bytes.
    put16(p, 10, wg::internet_checksum(std::span(p).first(20)));
  }
  const std::size_t t = ip_len;
  put16(p, t, s.sport);
  put16(p, t + 2, s.dport);
  put32(p, t + 4, s.seq);
  put32(p, t + 8, s.ack);
  // The upper four bits hold the header length in 32-bit words: 5 words are 20 bytes, a header
  // without options.
  p[t + 12] = 5 << 4;
  p[t + 13] = s.flags;
  put16(p, t + 14, s.window);
  std::copy(s.payload.begin(), s.payload.end(), p.begin() + static_cast<std::ptrdiff_t>(t + 20));
  // Pseudo header + segment.
  Bytes sum;
  // The pseudo header exists only in sum and is never sent. It ties the TCP checksum to the
  // addresses, protocol and length.
  const std::size_t alen = v6 ? 16 : 4;
  sum.insert(sum.end(), s.src.octets.begin(), s.src.octets.begin() + static_cast<std::ptrdiff_t>(alen));
  sum.insert(sum.end(), s.dst.octets.begin(), s.dst.octets.begin() + static_cast<std::ptrdiff_t>(alen));
  if (v6) {
    sum.insert(sum.end(), {0, 0, static_cast<std::uint8_t>(tcp_len >> 8), static_cast<std::uint8_t>(tcp_len), 0, 0, 0,
                           wg::kProtoTcp});
  } else {
    sum.insert(sum.end(),
               {0, wg::kProtoTcp, static_cast<std::uint8_t>(tcp_len >> 8), static_cast<std::uint8_t>(tcp_len)});
  }
  sum.insert(sum.end(), p.begin() + static_cast<std::ptrdiff_t>(t), p.end());
  // The copy in sum was taken with the checksum field still zero, as the calculation requires. A
  // later change to any TCP byte would make this value stale.
  put16(p, t + 16, wg::internet_checksum(sum));
  return p;
}

// Gives nullopt when the packet does not parse, is not TCP or is too short for a 20-byte TCP
// header. This function does not compare checksums itself.
inline std::optional<Segment> read_segment(std::span<const std::uint8_t> p) {
  const auto info = wg::parse_packet_info(p);
  if (!info || info->protocol != wg::kProtoTcp || p.size() < info->header_len + 20) return std::nullopt;
  const std::size_t t = info->header_len;
  Segment s{info->src, info->dst, info->src_port, info->dst_port, get32(p, t + 4), get32(p, t + 8), p[t + 13], {},
            static_cast<std::uint16_t>(get16(p, t + 14))};
  // The header length comes from the packet, so options are skipped: 0x60 >> 4 is 6 words, and the
  // payload starts 24 bytes after t.
  const std::size_t off = t + static_cast<std::size_t>(p[t + 12] >> 4) * 4;
  // A header length that points past the end leaves the payload empty, and the segment is still
  // returned.
  if (off <= p.size()) s.payload.assign(p.begin() + static_cast<std::ptrdiff_t>(off), p.end());
  return s;
}

}  // namespace pemvo::netstack::test
