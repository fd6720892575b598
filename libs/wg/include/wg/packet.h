// Stateless reading and building of raw IP packets (no link-layer header):
// classification for routing and filtering, and the ICMP echo messages of
// `vpn ping` and of the node's own ping answers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "wg/ip.h"

namespace pemvo::wg {

struct PacketInfo {
  std::size_t header_len = 0;  // IPv4: IHL × 4 (20..60); IPv6: always 40
  std::uint8_t protocol = 0;   // IPv4 protocol / IPv6 first Next Header, as found
  IpAddr src;
  IpAddr dst;
  // TCP/UDP: ports. ICMP/ICMPv6: src_port = identifier, dst_port = type.
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
};

inline constexpr std::uint8_t kProtoIcmp = 1;
inline constexpr std::uint8_t kProtoTcp = 6;
inline constexpr std::uint8_t kProtoUdp = 17;
inline constexpr std::uint8_t kProtoIcmpV6 = 58;

// Nothing unless the bytes start with a readable IPv4 or IPv6 header.
// Extension headers are not walked; lengths and checksums are not checked.
std::optional<PacketInfo> parse_packet_info(std::span<const std::uint8_t> packet);

// An IPv4 ICMP echo request of 28 + payload bytes (payload ≤ 65,507).
std::vector<std::uint8_t> build_icmp_echo(const IpAddr& src, const IpAddr& dst,
                                          std::uint16_t identifier, std::uint16_t sequence,
                                          std::span<const std::uint8_t> payload);

struct EchoReply {
  std::uint16_t identifier = 0;
  std::uint16_t sequence = 0;
};
// Identifier and sequence of an ICMP (protocol 1) echo reply.
std::optional<EchoReply> parse_icmp_echo_reply(std::span<const std::uint8_t> packet);

// The answer to an IPv4 ICMP echo request: addresses swapped, TTL 64, type 0,
// both checksums recomputed, everything else kept.
std::optional<std::vector<std::uint8_t>> build_icmp_echo_reply(
    std::span<const std::uint8_t> request);

// RFC 1071 over `data`.
std::uint16_t internet_checksum(std::span<const std::uint8_t> data);

}  // namespace pemvo::wg
