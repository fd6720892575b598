/*
 * Sends text through parse_socket_address and, where it is accepted, back through
 * format_socket_address. Reading accepts several spellings of an IPv6 address while writing gives
 * one short lower-case form, so a case lists its input and its expected output separately.
 */
#include "base/socket_address.h"

#include <gtest/gtest.h>

#include <string>

namespace pemvo::base {
namespace {

TEST(SocketAddresses, ReadAndWrite) {
  std::array<uint8_t, 16> loopback6{};
  loopback6[15] = 1;
  std::array<uint8_t, 16> link_local{0xfe, 0x80};
  link_local[15] = 1;
  EXPECT_EQ(parse_socket_address("192.0.2.1:41641"),
            (SocketAddress{IpAddress::v4(192, 0, 2, 1), 41641}));
  EXPECT_EQ(parse_socket_address("[::1]:41641"),
            (SocketAddress{IpAddress::v6(loopback6), 41641}));
  EXPECT_EQ(parse_socket_address("[fe80::1%2]:41641"),
            (SocketAddress{IpAddress::v6(link_local, 2), 41641}));

  struct Case {
    std::string text;
    std::string written;  // empty: refused
  };
  // Of two equally long zero runs the first is shortened, so 2001:db8:0:0:1:0:0:1 becomes
  // 2001:db8::1:0:0:1, while a single zero group stays as 0.
  const Case cases[] = {
      {"192.0.2.1:41641", "192.0.2.1:41641"},
      {"[::1]:41641", "[::1]:41641"},
      {"[fe80::1%2]:41641", "[fe80::1%2]:41641"},
      {"[FE80:0:0:0:0:0:0:1]:0", "[fe80::1]:0"},
      {"[::ffff:192.0.2.1]:65535", "[::ffff:192.0.2.1]:65535"},
      {"[::]:1", "[::]:1"},
      {"[1:0:2:3:4:5:6:7]:1", "[1:0:2:3:4:5:6:7]:1"},
      {"[2001:db8:0:0:1:0:0:1]:1", "[2001:db8::1:0:0:1]:1"},
      {"[2001:0db8::0001:0000]:1", "[2001:db8::1:0]:1"},
      {"::1:41641", ""},
      {"[::1]", ""},
      {"[::1]:65536", ""},
      {"[::1]:", ""},
      {"192.0.2.1", ""},
      {"192.0.2.256:1", ""},
      {"192.0.2.01:1", ""},
      {"192.0.2:1", ""},
      {"example.com:443", ""},
      {" 192.0.2.1:1", ""},
      {"[192.0.2.1]:1", ""},
      {"[fe80::1%eth0]:1", ""},
      {"[fe80::1%]:1", ""},
      {"[1:2:3:4:5:6:7:8:9]:1", ""},
      {"[1::2::3]:1", ""},
      {"[1:2:3:4:5:6:7:8::]:1", ""},
      {"[:1::2]:1", ""},
      {"[12345::1]:1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_socket_address(c.text);
    // A mismatch ends the whole test here, so the cases after it do not run; the trace names the
    // text that failed.
    ASSERT_EQ(got.has_value(), !c.written.empty());
    if (got) {
      EXPECT_EQ(format_socket_address(*got), c.written);
    }
  }
}

}  // namespace
}  // namespace pemvo::base
