// Our engine and IP helpers against real counterparts: the kernel's own
// ICMP answer and wireguard-go.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "harness.h"
#include "test_support/netns.h"
#include "wg/packet.h"
#include "wireguard_go.h"

namespace pemvo::wg::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(KernelEcho, OurRequestIsAnsweredAndReadBack) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  NamespacePair pair;
  ASSERT_TRUE(pair.ok()) << pair.why();
  const std::string tun_name = "tk" + pair.tag();
  std::optional<EchoReply> got;
  std::optional<PacketInfo> info;
  std::string why;
  // Entering a namespace moves only the calling thread, so the work runs on a thread of its own
  // and the test's thread stays where it was. The results are read after the join, so they need no
  // lock.
  std::thread t([&] {
    if (!test_support::enter_network_namespace(pair.a())) return void(why = "setns");
    const int fd = open_tun(tun_name);
    if (fd < 0) return void(why = "tun");
    if (!pair.run_in(pair.a(), {"ip", "addr", "add", "10.98.0.1/24", "dev", tun_name}) ||
        !pair.run_in(pair.a(), {"ip", "link", "set", tun_name, "up"})) {
      why = pair.why();
      ::close(fd);
      return;
    }
    const Bytes payload = {'p', 'e', 'm', 'v', 'o', '-', 'p', 'i', 'n', 'g'};
    const Bytes req = build_icmp_echo(IpAddr::v4(10, 98, 0, 2), IpAddr::v4(10, 98, 0, 1), 0x4242, 7, payload);
    if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) why = "write";
    Bytes buf(2048);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // A failed write leaves why set and skips the loop. The 100 ms poll lets the 5 s deadline be
    // checked even when no packet arrives.
    while (!got && why.empty() && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) continue;
      const std::span<const std::uint8_t> pkt(buf.data(), static_cast<std::size_t>(n));
      got = parse_icmp_echo_reply(pkt);  // router solicitations and the like are skipped
      if (got) info = parse_packet_info(pkt);
    }
    ::close(fd);
  });
  t.join();
  ASSERT_TRUE(why.empty()) << why;
  ASSERT_TRUE(got) << "no echo reply from the kernel";
  EXPECT_EQ(got->identifier, 0x4242);
  EXPECT_EQ(got->sequence, 7);
  // info is filled only in the pass that sets got, which the ASSERT above has checked.
  EXPECT_EQ(info->src, IpAddr::v4(10, 98, 0, 1));
  EXPECT_EQ(info->dst, IpAddr::v4(10, 98, 0, 2));
}

TEST(WireGuardGoInterop, HandshakeAndPingsBothWays) {
  if (!have_interop_tools()) GTEST_SKIP() << "needs root, ip, ping, wg and wireguard-go";
  InteropRig rig;
  ASSERT_TRUE(rig.why.empty()) << rig.why;
  auto& pair = rig.pair;

  std::string out;
  // Our side starts: the first ping waits in the engine's queue for the handshake.
  EXPECT_TRUE(pair.run_in(pair.a(), {"ping", "-c", "3", "-i", "0.2", "-W", "5", kTunB}, &out)) << pair.why();
  EXPECT_GE(rig.engine.harness->handshakes(), 1);
  EXPECT_TRUE(pair.run_in(pair.b(), {"ping", "-c", "3", "-i", "0.2", "-W", "5", kTunA}, &out)) << pair.why();
  // Larger packets, near the tunnel's MTU, in both directions.
  EXPECT_TRUE(pair.run_in(pair.a(), {"ping", "-c", "2", "-s", "1372", "-W", "5", kTunB}, &out)) << pair.why();
  // 1372 data bytes, 8 of ICMP header and 20 of IPv4 header make a 1400-byte packet, which still
  // fits an MTU of 1420 unfragmented.
  EXPECT_TRUE(pair.run_in(pair.b(), {"ping", "-c", "2", "-s", "1372", "-W", "5", kTunA}, &out)) << pair.why();
  ASSERT_TRUE(pair.run_in(pair.b(), {"wg", "show", rig.peer->name(), "latest-handshakes"}, &out));
  // wg prints a peer's key, a tab and the time of its last handshake in Unix seconds, with 0 when
  // there was none.
  EXPECT_EQ(out.find("\t0\n"), std::string::npos) << out;
}

TEST(WireGuardGoInterop, TheirSideStartsTheHandshake) {
  if (!have_interop_tools()) GTEST_SKIP() << "needs root, ip, ping, wg and wireguard-go";
  InteropRig rig(InteropRig::First::Engine);
  ASSERT_TRUE(rig.why.empty()) << rig.why;
  auto& pair = rig.pair;
  std::string out;
  // The first ping leaves from B, so the session is opened from wireguard-go's end.
  EXPECT_TRUE(pair.run_in(pair.b(), {"ping", "-c", "3", "-i", "0.2", "-W", "5", kTunA}, &out)) << pair.why();
  EXPECT_TRUE(pair.run_in(pair.a(), {"ping", "-c", "3", "-i", "0.2", "-W", "5", kTunB}, &out)) << pair.why();
}

}  // namespace
}  // namespace pemvo::wg::test
