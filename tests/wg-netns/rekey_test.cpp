// Three minutes of traffic against wireguard-go: the keys are replaced
// (rekey after 120 s) without the pings noticing.
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

#include "base/random.h"
#include "harness.h"
#include "wireguard_go.h"

namespace pemvo::wg::test {
namespace {

TEST(WireGuardGoRekey, TrafficCarriesOnAcrossRekeys) {
  if (geteuid() != 0 || !test_support::have_program("wireguard-go") || !test_support::have_program("wg") ||
      !test_support::have_program("ping"))
    GTEST_SKIP() << "needs root, ping, wg and wireguard-go";
  NamespacePair pair;
  ASSERT_TRUE(pair.ok()) << pair.why();
  Key32 ours{}, theirs{};
  base::OsRandom::instance().fill(ours);
  base::OsRandom::instance().fill(theirs);
  WireGuardGo peer(pair, theirs, ts2021::x25519_public(ours));
  ASSERT_TRUE(peer.ok()) << peer.why();
  TunnelConfig c;
  c.private_key = ours;
  c.peer_public = ts2021::x25519_public(theirs);
  c.index = 0x100;
  c.wall_start = std::chrono::system_clock::now();
  c.mono_start = std::chrono::steady_clock::now();
  auto engine = start_engine(pair, c);
  ASSERT_TRUE(engine.why.empty()) << engine.why;

  std::string out;
  pair.run_in(pair.a(), {"ping", "-q", "-c", "200", "-i", "1", "-W", "3", kTunB}, &out);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"((\d+) packets transmitted, (\d+) received)"))) << out;
  EXPECT_EQ(m[1], "200");
  EXPECT_GE(std::stoi(m[2]), 199) << out;
  EXPECT_GE(engine.harness->handshakes(), 2) << "no rekey in 200 s";
}

}  // namespace
}  // namespace pemvo::wg::test
