// Three minutes of traffic against wireguard-go: the keys are replaced
// (rekey after 120 s) without the pings noticing.
#include <gtest/gtest.h>

#include <regex>

#include "harness.h"
#include "wireguard_go.h"

namespace pemvo::wg::test {
namespace {

TEST(WireGuardGoRekey, TrafficCarriesOnAcrossRekeys) {
  if (!have_interop_tools()) GTEST_SKIP() << "needs root, ip, ping, wg and wireguard-go";
  InteropRig rig;
  ASSERT_TRUE(rig.why.empty()) << rig.why;
  auto& pair = rig.pair;

  std::string out;
  pair.run_in(pair.a(), {"ping", "-q", "-c", "200", "-i", "1", "-W", "3", kTunB}, &out);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"((\d+) packets transmitted, (\d+) received)"))) << out;
  EXPECT_EQ(m[1], "200");
  EXPECT_GE(std::stoi(m[2]), 199) << out;
  EXPECT_GE(rig.engine.harness->handshakes(), 2) << "no rekey in 200 s";
}

}  // namespace
}  // namespace pemvo::wg::test
