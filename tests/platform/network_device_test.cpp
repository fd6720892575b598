// Routes and TUN devices in a network namespace of the test's own, read back
// with ip.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>
#include <string>

#include "platform/route_table.h"
#include "platform/tun_device.h"
#include "test_support/private_network.h"
#include "test_support/process.h"

namespace pemvo::platform {
namespace {

// What `ip ARGS...` prints (nothing when it fails).
std::string ip_output(std::vector<std::string> args) {
  // The program name goes in front of the caller's arguments, so {"-4", "route", "show"} runs as
  // "ip -4 route show".
  args.insert(args.begin(), "ip");
  auto r = test_support::run_command(args);
  // Failure reads as empty text. The TUN test below counts on this when it asks for a device that
  // is gone.
  return r.ok() ? r->out : std::string();
}

using test_support::in_private_network;

// Both address families take the same round trip: add, find in ip's listing, remove, find no more.
// The last argument of change() goes with the family of the prefix, false for the IPv4 ones and
// true for the IPv6 ones.
TEST(RouteTable, AddsAndDeletesOnTheDeviceWithTheToolsOwnError) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  in_private_network([] {
    const RouteTable routes("pv0");
    EXPECT_TRUE(routes.change(RouteTable::Change::add, "100.64.0.2/32", false).ok());
    EXPECT_TRUE(routes.change(RouteTable::Change::add, "fd7a:115c::2/128", true).ok());
    EXPECT_NE(ip_output({"-4", "route", "show", "dev", "pv0"}).find("100.64.0.2"), std::string::npos);
    EXPECT_NE(ip_output({"-6", "route", "show", "dev", "pv0"}).find("fd7a:115c::2"), std::string::npos);

    // Already routed on another device: the tool's own text is passed on.
    ASSERT_EQ(std::system("ip route add 100.64.0.9/32 dev pv1"), 0);
    // The kernel refuses a second route with the same prefix and metric even on another device, so
    // the route over pv1 makes this add on pv0 fail.
    auto clash = routes.change(RouteTable::Change::add, "100.64.0.9/32", false);
    ASSERT_FALSE(clash.ok());
    const std::string text = clash.error().report();
    // rfind with position 0 can match only at the start, so a result of 0 means that the text
    // begins with this prefix.
    EXPECT_EQ(text.rfind("設定 VPN 路由 100.64.0.9/32 失敗：", 0), 0u) << text;
    EXPECT_NE(text.find("File exists"), std::string::npos) << text;

    EXPECT_TRUE(routes.change(RouteTable::Change::remove, "100.64.0.2/32", false).ok());
    EXPECT_TRUE(routes.change(RouteTable::Change::remove, "fd7a:115c::2/128", true).ok());
    EXPECT_EQ(ip_output({"-4", "route", "show", "dev", "pv0"}).find("100.64.0.2"), std::string::npos);
    // The route went away three lines up, so a second removal has to be an error and not a silent
    // success.
    EXPECT_FALSE(routes.change(RouteTable::Change::remove, "100.64.0.2/32", false).ok());
  });
}

// A tool that never runs changes no routes, so this test needs neither root nor a namespace. Its
// message starts differently from that of a tool that ran and refused.
TEST(RouteTable, ToolThatCannotStart) {
  const RouteTable routes("pv0", "/nonexistent/ip-tool");
  auto st = routes.change(RouteTable::Change::add, "100.64.0.2/32", false);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().report().rfind("執行 VPN 路由設定", 0), 0u) << st.error().report();
}

TEST(TunDevice, CreatesTheConfiguredDeviceAndCarriesPackets) {
  if (::getuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/net/tun";
  in_private_network([] {
    TunConfig config;
    config.name = "pvtun";
    config.ipv4 = "100.64.0.1";
    config.ipv6 = {"fd7a:115c::1"};
    auto dev = TunDevice::open(config);
    ASSERT_TRUE(dev.ok()) << dev.error().report();
    EXPECT_EQ(dev->name(), "pvtun");
    EXPECT_NE(dev->reader(), dev->writer());
    const std::string shown = ip_output({"-j", "addr", "show", "dev", "pvtun"});
    // The config above sets no MTU, so 1280 is what a device gets by default.
    EXPECT_NE(shown.find("\"mtu\":1280"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\"local\":\"100.64.0.1\",\"prefixlen\":32"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\"local\":\"fd7a:115c::1\",\"prefixlen\":128"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\"UP\""), std::string::npos) << shown;
    EXPECT_EQ(TunDevice::open(config).ok(), false);  // the name is taken

    // A datagram routed into the device comes out of the reader as a bare
    // IPv4 packet (no packet-information header).
    ASSERT_TRUE(RouteTable("pvtun").change(RouteTable::Change::add, "100.64.0.5/32", false).ok());
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    ::inet_pton(AF_INET, "100.64.0.5", &to.sin_addr);
    ASSERT_EQ(::sendto(s, "hi", 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 2);
    ::close(s);
    uint8_t pkt[2048];
    // The kernel may send packets of its own, such as IPv6 neighbour or router messages, through a
    // device that has just come up. The loop drops those until the datagram arrives.
    for (;;) {
      pollfd p{dev->reader(), POLLIN, 0};
      // Each wait ends after ten seconds, so a lost datagram fails the test and does not hang it.
      ASSERT_EQ(::poll(&p, 1, 10000), 1);
      const ssize_t n = ::read(dev->reader(), pkt, sizeof(pkt));
      ASSERT_GT(n, 20);
      // The upper half of byte 0 is the IP version and byte 9 is the IPv4 protocol number.
      if ((pkt[0] >> 4) == 4 && pkt[9] == IPPROTO_UDP) {
        // 20 bytes of IPv4 header, 8 of UDP header and the 2 of "hi" make 30; a packet-information
        // header would add 4 more.
        EXPECT_EQ(n, 20 + 8 + 2);
        // Bytes 16 to 19 hold the destination address, so the last one is the 5 of 100.64.0.5.
        EXPECT_EQ(pkt[19], 5);
        break;
      }
    }
    // Closing both descriptors removes the device.
    *dev = std::move(*TunDevice::open(TunConfig{"pvtun2", 1280, std::nullopt, {}}));
    EXPECT_EQ(ip_output({"-j", "link", "show", "dev", "pvtun"}), "");
  });
}

// Linux interface names hold at most 15 characters, so a name of 40 fails for root as well and the
// test needs no skip.
TEST(TunDevice, FailureSaysWhatIsNeeded) {
  auto dev = TunDevice::open(TunConfig{std::string(40, 'x'), 1280, std::nullopt, {}});
  ASSERT_FALSE(dev.ok());
  EXPECT_EQ(dev.error().report().rfind("建立虛擬網卡失敗（需要系統管理員／root 權限及 TUN 驅動）", 0), 0u);
}

}  // namespace
}  // namespace pemvo::platform
