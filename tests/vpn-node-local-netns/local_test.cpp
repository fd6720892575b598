// Whole nodes in test-made namespaces (one behind a masquerading router, one
// beside the mesh stand-in): the adapter and its routes against the kernel,
// the SOCKS5 proxy with curl, and the local channel's commands run in the
// node's namespace (abstract socket names belong to one namespace).
#include <gtest/gtest.h>

#include <unistd.h>

#include "base/log.h"
#include "node_harness.h"
#include "test_support/netns.h"

namespace pemvo::vpn_node {
namespace {

using namespace node_harness;
using Json = nlohmann::json;
using test_support::NatNamespaces;

// Runs the command through `ip netns exec`. A command that could not be run fails the test and
// yields an empty result; a non-zero exit code is no failure here, so callers check it themselves.
test_support::CommandOutput run_in(const std::string& ns, std::vector<std::string> cmd) {
  cmd.insert(cmd.begin(), {"ip", "netns", "exec", ns});
  auto r = test_support::run_command(cmd);
  EXPECT_TRUE(r.ok()) << r.error().report();
  return r.ok() ? *r : test_support::CommandOutput{};
}

// The node's own first address, without its length.
std::string own_address(Node& n) {
  // State, map, node and address list can each be absent while a node is coming up, and every such
  // case gives an empty string.
  const auto s = n.state();
  if (!s) return {};
  const auto map = s->view->network_map();
  if (!map || !map->node || map->node->addresses.empty()) return {};
  const auto& a = map->node->addresses.front();
  return a.substr(0, a.find('/'));
}

class VpnLocalNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves SetUp at once and the test body does not run, so the members may still be null
    // when the fixture is destroyed.
    if (geteuid() != 0 || !test_support::have_program("nft") || !test_support::have_program("curl") ||
        ::access("/dev/net/tun", R_OK | W_OK) != 0)
      GTEST_SKIP() << "needs root, nft, curl and /dev/net/tun";
    nat_ = std::make_unique<NatNamespaces>(false);
    if (!nat_->ok()) GTEST_SKIP() << nat_->why();
    ASSERT_EQ(run_in(nat_->server_ns(), {"ip", "route", "add", "default", "via", NatNamespaces::kRouterServerSide})
                  .exit_code,
              0);
    mesh_ = start_mesh({"--host", NatNamespaces::kServerAddress}, nat_->server_ns());
    ASSERT_TRUE(mesh_);
    port_ = mesh_->ready()["port"].get<int>();
  }

  // The node is returned unstarted, so a test can still change args() before calling start().
  std::unique_ptr<Node> node(const std::string& name, const std::string& ns) {
    return std::make_unique<Node>(dir_.path(), name, port_, quick_timing(), NatNamespaces::kServerAddress, ns);
  }
  std::string server() const { return std::string("http://") + NatNamespaces::kServerAddress + ":" + std::to_string(port_); }
  // Both nodes running, each with the other in its map, and an echo through.
  void start_pair(Node& a, Node& b) {
    a.start();
    ASSERT_TRUE(a.ready(20s)) << a.out();
    b.start();
    ASSERT_TRUE(b.ready(20s)) << b.out();
    // The maps are dereferenced without a null check, unlike in own_address, so this has to come
    // after ready() held for both nodes. One peer on each side means that each has learned of the
    // other.
    ASSERT_TRUE(eventually([&] {
      const auto sa = a.state(), sb = b.state();
      return sa && sb && sa->view->network_map()->peers.size() == 1 && sb->view->network_map()->peers.size() == 1;
    }, 20s));
    ASSERT_TRUE(ping_answered(*a.state(), *b.state(), 7));
  }
  // Starts the small HTTP server in the given namespace. It lives as long as the returned pointer,
  // so callers keep it in a variable while they use its port. A failed start is recorded and gives
  // null.
  std::unique_ptr<FixtureProcess> origin(const std::string& ns, const std::string& host) {
    auto p = FixtureProcess::start({"/usr/sbin/ip", "netns", "exec", ns, "/usr/bin/python3",
                                    PEMVO_SOURCE_DIR "/tests/fixtures/tunnel/origin.py", "--host", host});
    EXPECT_TRUE(p.ok());
    return p.ok() ? std::move(*p) : nullptr;
  }
  void set_node(const std::string& name, Json fields) {
    ASSERT_TRUE(mesh_->command({{"cmd", "set_node"}, {"name", name}, {"fields", std::move(fields)}}));
  }
  // Returns the JSON text as it is, and callers search it for pieces such as "dst". While the
  // device does not exist the output has no match, so this can be polled before the adapter is
  // there.
  std::string routes(const std::string& dev) {
    return run_in(nat_->host_ns(), {"ip", "-j", "route", "show", "dev", dev}).out;
  }

  test_support::TempDir dir_;
  std::unique_ptr<NatNamespaces> nat_;
  std::unique_ptr<FixtureProcess> mesh_;
  int port_ = 0;
};

TEST_F(VpnLocalNetns, SocksProxyAndChannelCommandsOfARunningNode) {
  // One user-space stack per process: the peer runs as a program of its own.
  AgentProcess beta(dir_.path(),
                    {"vpn", "up", "--server", server(), "--auth-key", "key", "--hostname", "beta", "--state",
                     (dir_.path() / "beta" / "vpn-keys.json").string(), "--allow-incoming", "--no-filedrop"},
                    nat_->server_ns());
  ASSERT_TRUE(beta.started());
  ASSERT_TRUE(eventually([&] { return beta.output().find("Ctrl-C 結束）") != std::string::npos; }, 20s))
      << beta.output();
  auto alpha = node("alpha", nat_->host_ns());
  alpha->args().socks5 = "127.0.0.1:1080";
  alpha->start();
  ASSERT_TRUE(alpha->ready(20s)) << alpha->out();
  std::string beta_addr;
  // The address is filled in from within the poll, and only once the map holds exactly one peer
  // that has an address.
  ASSERT_TRUE(eventually([&] {
    const auto s = alpha->state();
    const auto map = s ? s->view->network_map() : nullptr;
    if (!map || map->peers.size() != 1 || map->peers[0].addresses.empty()) return false;
    beta_addr = map->peers[0].addresses[0].substr(0, map->peers[0].addresses[0].find('/'));
    return true;
  }, 20s));
  auto beside_beta = origin(nat_->server_ns(), "127.0.0.1");
  auto local = origin(nat_->host_ns(), "127.0.0.1");
  ASSERT_TRUE(beside_beta && local);
  const std::string peer_port = std::to_string(beside_beta->ready()["port"].get<int>());
  EXPECT_NE(alpha->out().find("SOCKS5 代理：127.0.0.1:1080（例：curl --socks5-hostname 127.0.0.1:1080"), std::string::npos);

  // Names are matched in any letter case, with or without the domain and a final dot. The last
  // address belongs to no node, so the proxy has to connect to it directly from alpha's own
  // namespace.
  const std::string urls[] = {
      "http://beta:" + peer_port + "/by-name",
      "http://BETA.MESH.TEST.:" + peer_port + "/by-upper-name",
      "http://" + beta_addr + ":" + peer_port + "/by-address",
      "http://127.0.0.1:" + std::to_string(local->ready()["port"].get<int>()) + "/direct",
  };
  for (const auto& url : urls) {
    // With --socks5-hostname curl sends the name to the proxy unresolved; resolving it locally
    // would not test the node's own name lookup.
    auto r = run_in(nat_->host_ns(), {"curl", "-s", "--max-time", "20", "--socks5-hostname", "127.0.0.1:1080", url});
    EXPECT_EQ(r.exit_code, 0) << url << " " << r.err;
    // Each URL ends in a path of its own, such as /by-name, which the server repeats, so the reply
    // is known to belong to this request.
    EXPECT_NE(r.out.find(url.substr(url.rfind('/'))), std::string::npos) << url << ": " << r.out;
  }

  const std::string key = alpha->args().key_file.string();
  auto status = run_in(nat_->host_ns(), {PEMVO_AGENT_EXE, "vpn", "status", "--state", key, "--server", server()});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  // rfind with position 0 tests for a prefix: the output must begin with this line.
  EXPECT_EQ(status.out.rfind("這台：alpha.mesh.test（", 0), 0u) << status.out;
  EXPECT_NE(status.out.find("  " + beta_addr), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("資料面："), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("  beta                 "), std::string::npos) << status.out;

  auto ping = run_in(nat_->host_ns(), {PEMVO_AGENT_EXE, "vpn", "ping", "BETA.", "-c", "3", "--state", key});
  EXPECT_EQ(ping.exit_code, 0) << ping.out << ping.err;
  EXPECT_NE(ping.out.find("beta（" + beta_addr + "）回應：seq="), std::string::npos) << ping.out;
  // The count before the slash is left open, so a lost reply among the three does not fail the
  // test.
  EXPECT_NE(ping.out.find("/3 有回應，最快 "), std::string::npos) << ping.out;

  auto unknown = run_in(nat_->host_ns(), {PEMVO_AGENT_EXE, "vpn", "ping", "ghost", "--state", key});
  // A name the running node does not know gives exit code 2 and a message on standard output; a
  // node that cannot be reached is reported on standard error, as the next check shows.
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_EQ(unknown.out, "錯誤：找不到「ghost」：不在看得到的節點裡（名稱打錯，或存取政策沒有允許）\n");

  // Another user reaches no node, and the node never sees the request.
  auto other = run_in(nat_->host_ns(), {"setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups",
                                        PEMVO_AGENT_EXE, "vpn", "ping", "beta", "--state", key});
  EXPECT_NE(other.exit_code, 0);
  EXPECT_NE(other.err.find("這台沒有在跑 `pemvo-agent vpn up`"), std::string::npos) << other.err;
  auto other_status = run_in(nat_->host_ns(), {"setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups",
                                               PEMVO_AGENT_EXE, "vpn", "status", "--state", key, "--server", server()});
  // Only the missing data plane section is checked, since that part comes from the running node;
  // the exit code is left open.
  EXPECT_EQ(other_status.out.find("資料面："), std::string::npos) << other_status.out;
}

TEST_F(VpnLocalNetns, AdapterCarriesKernelTrafficAndFollowsTheMap) {
  // Has to exist before the nodes start. They run inside this process, so their warnings land in
  // this capture.
  base::log::Capture logs("info");
  auto alpha = node("alpha", nat_->host_ns());
  alpha->args().adapter_name = "pmtun0";
  // Only alpha takes announced routes, because the changes below are all made to beta and watched
  // on alpha's adapter.
  alpha->args().accept_routes = true;
  auto beta = node("beta", nat_->server_ns());
  beta->args().adapter_name = "pmtun1";
  start_pair(*alpha, *beta);
  const std::string alpha_addr = own_address(*alpha), beta_addr = own_address(*beta);

  const std::string addr = run_in(nat_->host_ns(), {"ip", "-j", "addr", "show", "dev", "pmtun0"}).out;
  EXPECT_NE(addr.find("\"mtu\":1280"), std::string::npos) << addr;
  // A /32 address brings no subnet route with it, so the kernel reaches the peer only through the
  // host route checked next.
  EXPECT_NE(addr.find("\"local\":\"" + alpha_addr + "\",\"prefixlen\":32"), std::string::npos) << addr;
  EXPECT_NE(routes("pmtun0").find("\"dst\":\"" + beta_addr + "\""), std::string::npos) << routes("pmtun0");

  // The kernel's own TCP, across the mesh, to a server beside the peer.
  auto web = origin(nat_->server_ns(), "0.0.0.0");
  ASSERT_TRUE(web);
  const std::string url = "http://" + beta_addr + ":" + std::to_string(web->ready()["port"].get<int>()) + "/kernel";
  auto curl = run_in(nat_->host_ns(), {"curl", "-s", "--max-time", "20", url});
  EXPECT_EQ(curl.exit_code, 0) << curl.err;
  EXPECT_NE(curl.out.find("/kernel"), std::string::npos) << curl.out;
  // Streams in both directions, whole: runs of packets queue up in the
  // adapter and in the node's queues, and are taken in bursts.
  const std::string base = "http://" + beta_addr + ":" + std::to_string(web->ready()["port"].get<int>());
  // curl prints the number of bytes it received, so a stream cut short shows up as less than
  // 8388608, which is 8 MiB.
  auto down = run_in(nat_->host_ns(), {"curl", "-s", "--max-time", "30", "-o", "/dev/null", "-w", "%{size_download}",
                                       base + "/bytes?n=8388608"});
  EXPECT_EQ(down.out, "8388608") << down.err;
  const auto body = dir_.path() / "upload.bin";
  {
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before curl reads it. 4 << 20 is the 4194304 expected in the reply.
    std::ofstream(body, std::ios::binary) << std::string(4 << 20, 'u');
  }
  auto up = run_in(nat_->host_ns(), {"curl", "-s", "--max-time", "30", "--data-binary", "@" + body.string(), base + "/up"});
  EXPECT_EQ(up.exit_code, 0) << up.err;
  EXPECT_NE(up.out.find("\"body\": 4194304"), std::string::npos) << up.out;

  // A route the peer announces comes and goes with the map.
  set_node("beta", {{"AllowedIPs", {beta_addr + "/32", "10.77.0.9/24"}}, {"PrimaryRoutes", {"10.77.0.0/24"}}});
  EXPECT_TRUE(eventually([&] { return routes("pmtun0").find("\"dst\":\"10.77.0.0/24\"") != std::string::npos; }))
      << routes("pmtun0");
  // Over the stand-in's own address: skipped with a warning, still connected.
  set_node("beta", {{"AllowedIPs", {beta_addr + "/32", "10.201.2.0/24"}}, {"PrimaryRoutes", Json::array()}});
  // The old route's disappearance shows that the new map has been applied.
  EXPECT_TRUE(eventually([&] { return routes("pmtun0").find("10.77.0.0") == std::string::npos; }))
      << routes("pmtun0");
  EXPECT_TRUE(eventually([&] { return logs.contains("略過會蓋住控制伺服器位址的路由"); })) << logs.text();
  EXPECT_TRUE(logs.contains("route=10.201.2.0/24")) << logs.text();
  // Checked only after the warning was logged, so the route is absent because it was skipped and
  // not because the map is still on its way. Installed, it would pull the node's own connection to
  // the control server into the adapter.
  EXPECT_EQ(routes("pmtun0").find("10.201.2.0"), std::string::npos) << routes("pmtun0");
  EXPECT_TRUE(ping_answered(*alpha->state(), *beta->state(), 9));
  EXPECT_TRUE(alpha->relayed());
  // Waiting 0 ms only asks whether the node has ended; no value means it is still running.
  EXPECT_FALSE(alpha->wait(0ms).has_value());
}

TEST_F(VpnLocalNetns, ProgramCleansUpOnCtrlCAndStopsAtARouteItCannotAdd) {
  auto beta = node("beta", nat_->server_ns());
  beta->start();
  ASSERT_TRUE(beta->ready(20s));
  const std::string beta_addr = own_address(*beta);
  // Both runs of alpha use this list, and so the same key file and adapter name. The second run
  // can create pmtun2 only if the first one removed it.
  const std::vector<std::string> up = {"vpn", "up", "--server", server(), "--auth-key", "key", "--hostname", "alpha",
                                       "--state", (dir_.path() / "alpha" / "vpn-keys.json").string(),
                                       "--tun", "--tun-name", "pmtun2", "--accept-routes", "--no-filedrop"};
  // Gives 0 while the adapter exists and another code once it is gone.
  const auto link = [&] { return run_in(nat_->host_ns(), {"ip", "link", "show", "pmtun2"}).exit_code; };
  {
    AgentProcess alpha(dir_.path(), up, nat_->host_ns());
    ASSERT_TRUE(alpha.started());
    // Waits for the route and not just for the start, so that the interrupt finds both a device
    // and a route to clean up.
    ASSERT_TRUE(eventually([&] { return routes("pmtun2").find(beta_addr) != std::string::npos; }, 20s))
        << alpha.output();
    alpha.interrupt();
    EXPECT_EQ(alpha.wait(10s), 0) << alpha.output();
    EXPECT_EQ(alpha.output().find("移除 VPN 路由失敗"), std::string::npos) << alpha.output();
    EXPECT_NE(link(), 0);
    EXPECT_EQ(run_in(nat_->host_ns(), {"ip", "route", "show", beta_addr}).out, "");
  }

  // Another device holds the second of three new routes.
  ASSERT_EQ(run_in(nat_->host_ns(), {"ip", "link", "add", "pdum", "type", "veth", "peer", "name", "pdum1"}).exit_code, 0);
  // The kernel refuses a route through a device that is down, so the link is brought up before the
  // route is added.
  ASSERT_EQ(run_in(nat_->host_ns(), {"ip", "link", "set", "pdum", "up"}).exit_code, 0);
  ASSERT_EQ(run_in(nat_->host_ns(), {"ip", "route", "add", "10.78.0.2/32", "dev", "pdum"}).exit_code, 0);
  AgentProcess alpha(dir_.path(), up, nat_->host_ns());
  ASSERT_TRUE(alpha.started());
  // The first map must be in place before beta changes, so that the failure below comes from a
  // later update and not from startup.
  ASSERT_TRUE(eventually([&] { return routes("pmtun2").find(beta_addr) != std::string::npos; }, 20s))
      << alpha.output();
  set_node("beta", {{"AllowedIPs", {beta_addr + "/32", "10.78.0.1/32", "10.78.0.2/32", "10.78.0.3/32"}}});
  // The wait ends by itself, without an interrupt: a route that cannot be added stops the whole
  // program, and with a non-zero code.
  const auto ended = alpha.wait(20s);
  ASSERT_TRUE(ended.has_value()) << alpha.output();
  EXPECT_NE(*ended, 0);
  EXPECT_NE(alpha.output().find("設定 VPN 路由 10.78.0.2/32 失敗："), std::string::npos) << alpha.output();
  // This is the system's text for EEXIST, which shows that the collision with the route on pdum
  // caused the stop.
  EXPECT_NE(alpha.output().find("File exists"), std::string::npos) << alpha.output();
  EXPECT_NE(link(), 0);
  EXPECT_EQ(run_in(nat_->host_ns(), {"ip", "route", "show", "10.78.0.1/32"}).out, "");
  // The route through pdum belongs to someone else and has to survive the node's cleanup.
  EXPECT_NE(run_in(nat_->host_ns(), {"ip", "route", "show", "10.78.0.2/32"}).out, "");
}

}  // namespace
}  // namespace pemvo::vpn_node
