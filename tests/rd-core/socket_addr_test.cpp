/*
 * Checks the compact byte form of a socket address in both directions. IPv4 addresses are mixed
 * with a clock value and lose their trailing zero bytes, so they take up to 16 bytes; IPv6 takes
 * 18, the address followed by the port. The decoder tells the two apart by length and needs no
 * clock, because the clock is carried inside the bytes.
 */
#include "rd_core/socket_addr.h"

#include <gtest/gtest.h>

#include <random>

#include "test_util.h"

namespace pemvo::rd_core {
namespace {

using testing::hex;
using testing::unhex;

// The parse result is used without a check, so the text must be a valid address.
SocketAddr v6(const char* text) { return *SocketAddr::parse(text); }

TEST(SocketAddr, KnownEncodings) {
  // The first two bytes show the mixing: port 21118 is 0x527E, plus the clock's low half 0x5678
  // gives 0xA8F6, stored low byte first as F6 A8. IPv6 ignores the clock, and port 443 is simply
  // BB 01.
  struct Case {
    SocketAddr addr;
    int64_t micros;
    const char* bytes;
  } cases[] = {
      {SocketAddr::v4(10, 0, 0, 7, 21118), 0x12345678, "F6 A8 F0 AC 68 24 04 AD 68 32"},
      {SocketAddr::v4(192, 0, 2, 7, 21118), 0x12345678, "f6 a8 f0 ac 68 24 70 ae 6c 32"},
      {SocketAddr::v4(192, 168, 1, 2, 443), 0xFFFFFFFF, "BA 01 FF FF FF FF 7F 51 03 04 02"},
      {SocketAddr::v4(255, 255, 255, 255, 65535), 0xFFFFFFFF, "fe ff ff ff ff ff fd ff ff ff 03"},
      // Only the low 32 bits of the clock count.
      {SocketAddr::v4(10, 0, 0, 7, 21118), 0x7700000000 + 0x12345678,
       "F6 A8 F0 AC 68 24 04 AD 68 32"},
      // A clock before 1970 counts as 0.
      {SocketAddr::v4(0, 0, 0, 0, 0), -5, ""},
      {SocketAddr::v4(0, 0, 0, 0, 5), 0, "05"},
      {v6("[2001:db8::5]:443"), 0x12345678, "20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 05 BB 01"},
      {v6("[2001:db8::1]:21118"), 1, "20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01 7e 52"},
      {v6("[::1]:80"), 1, "00000000000000000000000000000001 5000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr.to_string());
    auto enc = encode_socket_addr(c.addr, c.micros);
    // Both sides pass through hex, so case and spacing in the table don't matter.
    EXPECT_EQ(hex(enc), hex(unhex(c.bytes)));
    auto dec = decode_socket_addr(enc);
    ASSERT_TRUE(dec.has_value());
    EXPECT_EQ(*dec, c.addr);
  }
}

TEST(SocketAddr, MappedAndCompatibleIpv6GoAsIpv4) {
  for (const char* text : {"[::ffff:10.0.0.7]:80", "[::10.0.0.7]:80"}) {
    auto enc = encode_socket_addr(v6(text), 0x55AA55AA);
    // At most 16 bytes means that the IPv4 form was used; the IPv6 form would take 18.
    EXPECT_LE(enc.size(), 16u) << text;
    auto dec = decode_socket_addr(enc);
    ASSERT_TRUE(dec);
    EXPECT_EQ(*dec, SocketAddr::v4(10, 0, 0, 7, 80));
  }
  // "::" is the compatible form of 0.0.0.0.
  EXPECT_TRUE(encode_socket_addr(v6("[::]:0"), 0).empty());
  // An 18-byte mapped form decodes as it is, without conversion.
  auto raw = unhex("00000000000000000000ffff0a000007 5000");
  auto dec = decode_socket_addr(raw);
  ASSERT_TRUE(dec);
  EXPECT_TRUE(dec->is_v6);
  EXPECT_EQ(dec->to_string(), "[::ffff:10.0.0.7]:80");
}

TEST(SocketAddr, RoundTripForAnyClockAndEncodingsDiffer) {
  // The fixed seed repeats the same addresses and clocks on every run.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    uint64_t r = rng();
    auto addr = SocketAddr::v4(r, r >> 8, r >> 16, r >> 24, static_cast<uint16_t>(r >> 32));
    // The shift clears the top bit, so the clock is not negative.
    int64_t micros = static_cast<int64_t>(rng() >> 1);
    auto enc = encode_socket_addr(addr, micros);
    ASSERT_LE(enc.size(), 11u);
    auto dec = decode_socket_addr(enc);
    ASSERT_TRUE(dec);
    ASSERT_EQ(*dec, addr) << hex(enc);
  }
  auto addr = SocketAddr::v4(192, 168, 1, 2, 443);
  EXPECT_NE(encode_socket_addr(addr, 1000), encode_socket_addr(addr, 1003));
  // The wall-clock overload produces something that decodes back as well.
  EXPECT_EQ(decode_socket_addr(encode_socket_addr(addr)), addr);
}

TEST(SocketAddr, PortCarryIntoBitSixteen) {
  auto addr = SocketAddr::v4(1, 2, 3, 4, 65535);
  auto enc = encode_socket_addr(addr, 0xFFFF);  // (tm & 0xFFFF) + port = 0x1FFFE
  // The sum needs 17 bits, and its bit 16 is the lowest bit of the third byte.
  EXPECT_EQ(enc[2] & 1, 1);
  EXPECT_EQ(decode_socket_addr(enc), addr);
}

TEST(SocketAddr, DecodeLengths) {
  // No bytes at all is a valid address, the counterpart of an all-zero one losing all its bytes.
  EXPECT_EQ(decode_socket_addr({}), SocketAddr::v4(0, 0, 0, 0, 0));
  EXPECT_FALSE(decode_socket_addr(std::vector<uint8_t>(17, 1)));
  EXPECT_FALSE(decode_socket_addr(std::vector<uint8_t>(19, 1)));
  // 16 bytes with the top byte set still reads as IPv4; bits above 81 are ignored.
  auto enc = encode_socket_addr(SocketAddr::v4(10, 1, 2, 3, 99), 12345);
  // Growing to 16 bytes fills with zeros, which puts the byte set next at bits 120 to 127.
  enc.resize(16);
  enc[15] = 0xEE;
  EXPECT_EQ(decode_socket_addr(enc), SocketAddr::v4(10, 1, 2, 3, 99));
}

}  // namespace
}  // namespace pemvo::rd_core
