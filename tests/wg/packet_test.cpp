/*
 * Checks the packet helpers on hand-built bytes: reading addresses and ports from IPv4 and IPv6
 * headers, building and parsing ICMP echo messages, the internet checksum, and parsing addresses
 * and prefixes from text. The ipv4 and ipv6 helpers make mostly zero packets of an exact length,
 * and with overwrites single bytes, so a table row shows just what matters to it. Many rows sit
 * one byte to either side of a limit.
 */
#include "wg/packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pemvo::wg {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Makes a packet of exactly len bytes, which must be at least 1. The protocol and addresses are
// written only if they fit, so truncated headers can be built too. The length and checksum fields
// stay zero.
Bytes ipv4(std::uint8_t first, std::uint8_t proto, std::size_t len) {
  Bytes p(len, 0);
  p[0] = first;
  if (len > 9) p[9] = proto;
  if (len >= 20) {
    p[12] = 10, p[13] = 0, p[14] = 0, p[15] = 1;
    p[16] = 10, p[17] = 0, p[18] = 0, p[19] = 2;
  }
  return p;
}

Bytes ipv6(std::uint8_t next, std::size_t len) {
  Bytes p(len, 0);
  p[0] = 0x60;
  if (len > 6) p[6] = next;
  // The source address fills bytes 8 to 23 and the destination 24 to 39, so setting the last byte
  // of each gives ::1 and ::2.
  if (len >= 40) p[23] = 1, p[39] = 2;
  return p;
}

// Overwrites bytes in place and does not grow the packet: at plus the number of values must not
// exceed its size.
Bytes with(Bytes p, std::size_t at, std::initializer_list<std::uint8_t> v) {
  std::copy(v.begin(), v.end(), p.begin() + static_cast<std::ptrdiff_t>(at));
  return p;
}

struct InfoCase {
  const char* name;
  Bytes packet;
  bool parses;
  std::size_t header_len;
  std::uint8_t protocol;
  std::uint16_t src_port, dst_port;
};

// The low half of the first byte counts 4-byte words: 0x4F means a 60-byte header, so 59 bytes are
// refused, and 0x44 means 16, below the minimum of 20. ICMP has no ports, so the identifier is
// returned as src_port and the type as dst_port. Fields cut off by the end of the packet read as
// 0, and a hop-by-hop header is not followed to the protocol behind it.
TEST(PacketInfo, HeaderAndPortTable) {
  const std::vector<InfoCase> cases = {
      {"empty", {}, false, 0, 0, 0, 0},
      {"version 5", ipv4(0x50, 6, 40), false, 0, 0, 0, 0},
      {"ihl 4", ipv4(0x44, 6, 40), false, 0, 0, 0, 0},
      {"ihl 15 short by one", ipv4(0x4F, 6, 59), false, 0, 0, 0, 0},
      {"ihl 15 exact", with(ipv4(0x4F, 6, 60), 20, {1, 2, 3, 4}), true, 60, 6, 0, 0},
      {"bare tcp header", ipv4(0x45, 6, 20), true, 20, 6, 0, 0},
      {"tcp src only", with(ipv4(0x45, 6, 22), 20, {0x12, 0x34}), true, 20, 6, 0x1234, 0},
      {"udp both", with(ipv4(0x45, 17, 24), 20, {0, 53, 0x30, 0x39}), true, 20, 17, 53, 12345},
      {"icmp 5 bytes", with(ipv4(0x45, 1, 25), 20, {8, 0, 0, 0, 7}), true, 20, 1, 0, 8},
      {"icmp ident", with(ipv4(0x45, 1, 26), 20, {3, 1, 0, 0, 0xAB, 0xCD}), true, 20, 1, 0xABCD, 3},
      {"gre", with(ipv4(0x45, 47, 30), 20, {1, 2, 3, 4}), true, 20, 47, 0, 0},
      {"v6 39 bytes", ipv6(58, 39), false, 0, 0, 0, 0},
      {"v6 icmp no body", ipv6(58, 40), true, 40, 58, 0, 0},
      {"v6 hop-by-hop", with(ipv6(0, 48), 40, {17, 0, 0, 80}), true, 40, 0, 0, 0},
      {"v6 tcp", with(ipv6(6, 44), 40, {0, 80, 1, 0}), true, 40, 6, 80, 256},
      {"v6 echo", with(ipv6(58, 48), 40, {128, 0, 0, 0, 0, 9}), true, 40, 58, 9, 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto info = parse_packet_info(c.packet);
    ASSERT_EQ(info.has_value(), c.parses);
    // A refused packet has no fields to compare, and reading them would dereference an empty
    // optional.
    if (!info) continue;
    EXPECT_EQ(info->header_len, c.header_len);
    EXPECT_EQ(info->protocol, c.protocol);
    EXPECT_EQ(info->src_port, c.src_port);
    EXPECT_EQ(info->dst_port, c.dst_port);
  }
}

TEST(PacketInfo, AddressesKeepTheirFamily) {
  auto v4 = parse_packet_info(ipv4(0x45, 6, 20));
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->src, IpAddr::v4(10, 0, 0, 1));
  EXPECT_EQ(to_string(v4->dst), "10.0.0.2");
  auto v6 = parse_packet_info(ipv6(6, 40));
  ASSERT_TRUE(v6);
  EXPECT_EQ(to_string(v6->src), "::1");
  EXPECT_EQ(to_string(v6->dst), "::2");
}

const Bytes kPing = {'p', 'e', 'm', 'v', 'o', '-', 'p', 'i', 'n', 'g'};

TEST(IcmpEcho, RequestLayoutAndChecksums) {
  const auto p = build_icmp_echo(IpAddr::v4(100, 64, 0, 1), IpAddr::v4(100, 64, 0, 2), 0x1234, 7,
                                 kPing);
  // 20 bytes of IPv4 header, 8 of ICMP header and the 10 of kPing make 38, which is the 0x26 in
  // the total length field below.
  ASSERT_EQ(p.size(), 38u);
  EXPECT_EQ((Bytes{p.begin(), p.begin() + 4}), (Bytes{0x45, 0x00, 0x00, 0x26}));
  EXPECT_EQ(p[8], 64);
  EXPECT_EQ(p[9], 1);
  EXPECT_EQ(p[20], 8);
  // Summing a block that already holds its own correct checksum gives 0, so this verifies the
  // field without knowing its value.
  EXPECT_EQ(internet_checksum(std::span(p).first(20)), 0);
  EXPECT_EQ(internet_checksum(std::span(p).subspan(20)), 0);
  EXPECT_EQ((Bytes{p.begin() + 28, p.end()}), kPing);
}

TEST(IcmpEcho, ChecksumOfOddLengthAndCarry) {
  // RFC 1071's worked example: 0001 f203 f4f5 f6f7 sums to ddf2 after folding.
  EXPECT_EQ(internet_checksum(Bytes{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}), 0x220d);
  // An odd last byte is padded with a zero on the right: 0xFF counts as 0xFF00, whose complement
  // is 0x00FF. An empty input sums to 0, whose complement is 0xFFFF.
  EXPECT_EQ(internet_checksum(Bytes{0xFF}), 0x00FF);
  EXPECT_EQ(internet_checksum(Bytes{}), 0xFFFF);
}

TEST(IcmpEcho, ReplyToOwnRequestRoundTrips) {
  const auto req = build_icmp_echo(IpAddr::v4(1, 2, 3, 4), IpAddr::v4(5, 6, 7, 8), 99, 3, kPing);
  auto reply = build_icmp_echo_reply(req);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->size(), req.size());
  const auto info = parse_packet_info(*reply);
  EXPECT_EQ(info->src, IpAddr::v4(5, 6, 7, 8));
  EXPECT_EQ(info->dst, IpAddr::v4(1, 2, 3, 4));
  EXPECT_EQ((*reply)[20], 0);
  EXPECT_EQ((*reply)[8], 64);
  EXPECT_EQ(internet_checksum(std::span(*reply).first(20)), 0);
  EXPECT_EQ(internet_checksum(std::span(*reply).subspan(20)), 0);
  const auto ids = parse_icmp_echo_reply(*reply);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->identifier, 99);
  EXPECT_EQ(ids->sequence, 3);
  EXPECT_EQ((Bytes{reply->begin() + 28, reply->end()}), kPing);
}

TEST(IcmpEcho, ReplyKeepsOptionsAndChecksumsWholeHeader) {
  auto base = build_icmp_echo(IpAddr::v4(1, 1, 1, 1), IpAddr::v4(2, 2, 2, 2), 5, 6, kPing);
  Bytes req(base.begin(), base.begin() + 20);
  req.insert(req.end(), {0x94, 0x04, 0x00, 0x00});  // router alert option
  req.insert(req.end(), base.begin() + 20, base.end());
  // 0x46 announces a header of six words, 24 bytes, so the ICMP part now starts at offset 24. The
  // checksum in req still belongs to the old header, so the reply's sums come out right only if
  // they are computed afresh.
  req[0] = 0x46;
  req[8] = 3;
  auto reply = build_icmp_echo_reply(req);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)[24], 0);
  EXPECT_EQ((*reply)[20], 0x94);
  EXPECT_EQ(internet_checksum(std::span(*reply).first(24)), 0);
  EXPECT_EQ(internet_checksum(std::span(*reply).subspan(24)), 0);
}

// The short request has 2 bytes of ICMP and the short reply 7, one less than the 8-byte echo
// header.
TEST(IcmpEcho, RefusalTable) {
  const auto req = build_icmp_echo(IpAddr::v4(1, 1, 1, 1), IpAddr::v4(2, 2, 2, 2), 1, 1, {});
  Bytes short_request(req.begin(), req.begin() + 22);
  Bytes v6_request = with(ipv6(58, 48), 40, {128, 0, 0, 0, 0, 1, 0, 1});
  Bytes v6_reply = with(ipv6(58, 48), 40, {129, 0, 0, 0, 0, 1, 0, 1});
  Bytes short_reply = with(ipv4(0x45, 1, 27), 20, {0, 0, 0, 0, 0, 1, 0});
  Bytes tcp = ipv4(0x45, 6, 40);
  EXPECT_FALSE(build_icmp_echo_reply(short_request));
  EXPECT_FALSE(build_icmp_echo_reply(v6_request));
  EXPECT_FALSE(build_icmp_echo_reply(tcp));
  EXPECT_FALSE(build_icmp_echo_reply(*build_icmp_echo_reply(req)));  // a reply is not a request
  EXPECT_FALSE(parse_icmp_echo_reply(v6_reply));
  EXPECT_FALSE(parse_icmp_echo_reply(short_reply));
  EXPECT_FALSE(parse_icmp_echo_reply(req));
  // IPv6 with Next Header 1 is read as ICMP: the protocol byte decides, not the version.
  auto odd = parse_icmp_echo_reply(with(ipv6(1, 48), 40, {0, 0, 0, 0, 0, 4, 0, 5}));
  ASSERT_TRUE(odd);
  // The identifier is bytes 4 and 5 of the ICMP part and the sequence bytes 6 and 7, so 0, 4, 0, 5
  // read as 4 and 5.
  EXPECT_EQ(odd->identifier, 4);
  EXPECT_EQ(odd->sequence, 5);
}

// The two parsers do not overlap: a bare address is not a prefix, and a prefix is not an address.
// A length beyond the family's width, such as /33 or /129, is refused.
TEST(IpText, PrefixAndAddressTable) {
  struct Case {
    const char* text;
    bool addr, prefix;
  };
  const Case cases[] = {
      {"100.64.0.5", true, false},  {"100.64.0.5/32", false, true}, {"10.1.2.3/8", false, true},
      {"10.0.0.0/33", false, false}, {"fd7a::1/128", false, true},   {"fd7a::1/129", false, false},
      {"fd7a::1", true, false},     {"host.example", false, false}, {" 1.2.3.4", false, false},
      {"1.2.3.4/", false, false},   {"1.2.3.4/-1", false, false},   {"*", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_ip_addr(c.text).has_value(), c.addr);
    EXPECT_EQ(parse_ip_prefix(c.text).has_value(), c.prefix);
  }
  auto p = parse_ip_prefix("10.1.2.3/12");
  EXPECT_TRUE(p->contains(IpAddr::v4(10, 15, 255, 255)));
  EXPECT_FALSE(p->contains(IpAddr::v4(10, 16, 0, 0)));
  EXPECT_EQ(p->addr, IpAddr::v4(10, 1, 2, 3));  // host bits kept as written
  EXPECT_FALSE(parse_ip_prefix("::/0")->contains(IpAddr::v4(1, 2, 3, 4)));
  EXPECT_TRUE(parse_ip_prefix("0.0.0.0/0")->contains(IpAddr::v4(1, 2, 3, 4)));
}

}  // namespace
}  // namespace pemvo::wg
