// Whole nodes in test-made namespaces: a node behind a masquerading router
// and one beside the mesh stand-in and a real STUN server (coturn). What
// discovery reports, which path packets take while UDP is blocked and once
// it is not, direct paths without any relay, and a silenced control server.
#include <gtest/gtest.h>

#include <unistd.h>

#include "base/encoding.h"
#include "base/log.h"
#include "node_harness.h"
#include "test_support/netns.h"

namespace pemvo::vpn_node {
namespace {

using namespace node_harness;
using Json = nlohmann::json;
using test_support::NatNamespaces;

bool run_in(const std::string& ns, std::vector<std::string> cmd) {
  cmd.insert(cmd.begin(), {"ip", "netns", "exec", ns});
  auto r = test_support::run_command(cmd);
  EXPECT_TRUE(r.ok() && r->exit_code == 0) << (r.ok() ? r->err : r.error().report());
  return r.ok() && r->exit_code == 0;
}

bool direct_path(Node& from, Node& to) {
  const auto a = from.state(), b = to.state();
  if (!a || !b) return false;
  return meshsock::meshsock_peer_path(*a->meshsock, b->meshsock->node_public, std::chrono::steady_clock::now())
      .has_value();
}

class VpnNodePaths : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || !test_support::have_program("nft") || !test_support::have_program("turnserver"))
      GTEST_SKIP() << "needs root, nft and coturn";
    nat_ = std::make_unique<NatNamespaces>(false);
    if (!nat_->ok()) GTEST_SKIP() << nat_->why();
    // The server's side routes by default through the router too, so both
    // nodes find a local endpoint.
    ASSERT_TRUE(run_in(nat_->server_ns(), {"ip", "route", "add", "default", "via", NatNamespaces::kRouterServerSide}));
    auto stun = FixtureProcess::start({"/usr/sbin/ip", "netns", "exec", nat_->server_ns(), "/usr/bin/python3",
                                       PEMVO_SOURCE_DIR "/tests/fixtures/mesh/stun_server.py", "--host",
                                       NatNamespaces::kServerAddress});
    ASSERT_TRUE(stun.ok()) << stun.error().report();
    stun_ = std::move(*stun);
    stun_port_ = stun_->ready()["port"].get<int>();
    mesh_ = start_mesh({"--host", NatNamespaces::kServerAddress, "--stun-host", NatNamespaces::kServerAddress,
                        "--stun-port", std::to_string(stun_port_)},
                       nat_->server_ns());
    ASSERT_TRUE(mesh_);
    port_ = mesh_->ready()["port"].get<int>();
  }

  std::unique_ptr<Node> node(const std::string& name, const std::string& ns, VpnTiming timing = quick_timing()) {
    return std::make_unique<Node>(dir_.path(), name, port_, timing, NatNamespaces::kServerAddress, ns);
  }
  // One node behind the router, one beside the stand-in.
  std::pair<std::unique_ptr<Node>, std::unique_ptr<Node>> start_pair() {
    auto a = node("alpha", nat_->host_ns());
    auto b = node("beta", nat_->server_ns());
    a->start();
    b->start();
    return {std::move(a), std::move(b)};
  }
  bool both_see_each_other(Node& a, Node& b) {
    return eventually([&] {
      const auto sa = a.state(), sb = b.state();
      return sa && sb && sa->view->network_map()->peers.size() == 1 && sb->view->network_map()->peers.size() == 1 &&
             !sa->view->network_map()->peers[0].endpoints.empty() && !sb->view->network_map()->peers[0].endpoints.empty();
    }, 20s);
  }
  // UDP through the router dropped, except to and from the STUN server.
  void block_udp() {
    ASSERT_TRUE(run_in(nat_->router_ns(),
                       {"nft", "add table inet block; add chain inet block f { type filter hook forward priority 0 ; }; "
                               "add rule inet block f udp dport " + std::to_string(stun_port_) +
                                   " accept; add rule inet block f udp sport " + std::to_string(stun_port_) +
                                   " accept; add rule inet block f meta l4proto udp drop"}));
  }
  void unblock() { ASSERT_TRUE(run_in(nat_->router_ns(), {"nft", "delete table inet block"})); }

  test_support::TempDir dir_;
  std::unique_ptr<NatNamespaces> nat_;
  std::unique_ptr<FixtureProcess> stun_, mesh_;
  int stun_port_ = 0, port_ = 0;
};

TEST_F(VpnNodePaths, DiscoveryBehindTheRouterThenRelayWhileUdpIsBlockedAndDirectOnceItIsNot) {
  block_udp();
  auto pair = start_pair();  // clang 14 lambdas cannot capture structured bindings
  auto a = std::move(pair.first);
  auto b = std::move(pair.second);
  ASSERT_TRUE(a->ready(20s));
  ASSERT_TRUE(b->ready(20s));

  // The node behind the router reports its local address and the mapped
  // one that coturn saw, in a report without peers and without stream.
  const std::string a_key = [&] {
    const auto s = a->state();
    return base::hex_encode(s->meshsock->node_public.data(), 32);
  }();
  auto report = mesh_->wait([&](const Json& e) { return e["ev"] == "endpoints" && e["node_key"] == a_key; }, 20s);
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["omit_peers"], true);
  EXPECT_EQ((*report)["stream"], false);
  ASSERT_EQ((*report)["endpoints"].size(), 2u) << report->dump();
  const std::string local = (*report)["endpoints"][0], mapped = (*report)["endpoints"][1];
  EXPECT_TRUE(local.starts_with(std::string(NatNamespaces::kHostAddress) + ":")) << local;
  EXPECT_TRUE(mapped.starts_with(std::string(NatNamespaces::kRouterServerSide) + ":")) << mapped;

  ASSERT_TRUE(both_see_each_other(*a, *b));
  ASSERT_TRUE(eventually([&] { return a->relayed() && b->relayed(); }, 20s));
  EXPECT_TRUE(ping_answered(*a->state(), *b->state(), 7));
  EXPECT_FALSE(direct_path(*a, *b));

  unblock();
  EXPECT_TRUE(eventually([&] { return ping_answered(*a->state(), *b->state(), 8, 1, 500ms) && direct_path(*a, *b); },
                         20s));

  // The control server and its relay go away: the direct path keeps
  // answering while the nodes try to reconnect.
  ASSERT_TRUE(mesh_->command({{"cmd", "stop"}}));
  mesh_.reset();
  ASSERT_TRUE(eventually([&] { return !a->relayed(); }, 20s));
  for (std::uint16_t id = 20; id < 25; ++id) EXPECT_TRUE(ping_answered(*a->state(), *b->state(), id, 4, 500ms));
  auto ea = a->stop(), eb = b->stop();
  ASSERT_TRUE(ea && ea->ok());
  ASSERT_TRUE(eb && eb->ok());
}

TEST_F(VpnNodePaths, NodesWithoutAnyRelayReachEachOtherDirectly) {
  ASSERT_TRUE(mesh_->command({{"cmd", "derp_mode"}, {"mode", "refuse"}}));
  auto pair = start_pair();  // clang 14 lambdas cannot capture structured bindings
  auto a = std::move(pair.first);
  auto b = std::move(pair.second);
  ASSERT_TRUE(a->ready(20s));
  ASSERT_TRUE(b->ready(20s));
  ASSERT_TRUE(both_see_each_other(*a, *b));
  const auto since = std::chrono::steady_clock::now();
  EXPECT_TRUE(ping_answered(*a->state(), *b->state(), 9, 30, 500ms));
  EXPECT_LT(std::chrono::steady_clock::now() - since, 15s);
  EXPECT_TRUE(direct_path(*a, *b));
  EXPECT_FALSE(a->relayed());
}

TEST_F(VpnNodePaths, ASilencedControlServerIsNoticedThroughKeepAlive) {
  base::log::Capture logs("pemvo_agent::vpn=warn,off");
  VpnTiming timing = quick_timing();
  timing.control.keepalive = {std::chrono::seconds(1), std::chrono::seconds(1), 2, std::chrono::seconds(3)};
  auto a = node("alpha", nat_->host_ns(), timing);
  a->start();
  ASSERT_TRUE(a->ready(20s));
  ASSERT_TRUE(eventually([&] { return a->relayed(); }, 20s));
  // Nothing passes between the node and the stand-in any more: no FIN, no
  // reset, only silence.
  ASSERT_TRUE(run_in(nat_->router_ns(), {"nft", "add table inet mute; add chain inet mute f { type filter hook "
                                                 "forward priority 0 ; }; add rule inet mute f tcp dport " +
                                                     std::to_string(port_) + " drop; add rule inet mute f tcp sport " +
                                                     std::to_string(port_) + " drop"}));
  EXPECT_TRUE(eventually([&] { return logs.contains("控制連線斷了，重連中（資料面照常）"); }, 30s)) << logs.text();
  auto end = a->stop();
  ASSERT_TRUE(end && end->ok());
}

TEST_F(VpnNodePaths, ProgramPingsGoThroughTheRelayWhileUdpIsBlockedThenDirect) {
  block_udp();
  const std::string server = std::string("http://") + NatNamespaces::kServerAddress + ":" + std::to_string(port_);
  auto key_of = [&](const std::string& name) { return (dir_.path() / name / "vpn-keys.json").string(); };
  auto up = [&](const std::string& name, const std::string& ns) {
    return std::make_unique<AgentProcess>(
        dir_.path(),
        std::vector<std::string>{"vpn", "up", "--server", server, "--hostname", name, "--state", key_of(name),
                                 "--auth-key", "key", "--no-filedrop"},
        ns);
  };
  auto a = up("alpha", nat_->host_ns());
  auto b = up("beta", nat_->server_ns());
  ASSERT_TRUE(a->started() && b->started());
  ASSERT_TRUE(eventually([&] { return mesh_->all([](const Json& e) { return e["ev"] == "derp_client"; }).size() >= 2; },
                         20s));
  EXPECT_NE(a->output().find("已加入（owner@mesh.test）"), std::string::npos) << a->output();
  // `vpn ping` reaches the node through its channel, in the node's namespace.
  auto ping = [&]() {
    auto r = test_support::run_command({"ip", "netns", "exec", nat_->host_ns(), PEMVO_AGENT_EXE, "vpn", "ping",
                                        "beta", "-c", "1", "--state", key_of("alpha")});
    return r.ok() ? r->out + r->err : r.error().report();
  };
  std::string last;
  EXPECT_TRUE(eventually([&] {
    last = ping();
    return last.find("經 DERP 中繼") != std::string::npos;
  }, 30s)) << last;
  unblock();
  EXPECT_TRUE(eventually([&] {
    last = ping();
    return last.find("直連 ") != std::string::npos;
  }, 30s)) << last;

  a->interrupt();
  b->interrupt();
  EXPECT_EQ(a->wait(5s), 0) << a->output();
  EXPECT_EQ(b->wait(5s), 0) << b->output();
}

}  // namespace
}  // namespace pemvo::vpn_node
