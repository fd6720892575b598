// Routes wanted for a network map, and the adapter with its routes in a
// network namespace of the test's own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "test_support/private_network.h"
#include "test_support/process.h"
#include "vpn_node/tun.h"

namespace pemvo::vpn_node {
namespace {

control::Node peer(std::vector<std::string> addresses, std::vector<std::string> allowed, bool expired = false) {
  control::Node n;
  n.addresses = std::move(addresses);
  n.allowed_ips = std::move(allowed);
  n.expired = expired;
  return n;
}

// Keeps the iteration order of the set, so the comparisons below check the order of the routes as
// well as their content.
std::vector<std::string> texts(const RouteSet& routes) {
  std::vector<std::string> out;
  for (const auto& p : routes) out.push_back(wg::to_string(p.addr) + "/" + std::to_string(p.bits));
  return out;
}

TEST(VpnTunRoutes, WantedSetFromTheMap) {
  const std::vector<control::Node> peers = {
      peer({"fd7a:115c::2/128", "100.64.0.2/32"}, {"192.168.7.5/24", "0.0.0.0/0", "::/0", "junk"}),
      peer({"100.64.0.3/32"}, {"192.168.7.0/24"}),
      peer({"100.64.0.4/32"}, {"10.1.0.0/16"}, /*expired=*/true),
  };
  // Without accepted routes just the peers' own addresses count, and the expired peer adds
  // nothing. IPv4 sorts before IPv6, although the first peer lists its IPv6 address first.
  EXPECT_EQ(texts(wanted_routes(peers, false, {})),
            (std::vector<std::string>{"100.64.0.2/32", "100.64.0.3/32", "fd7a:115c::2/128"}));
  EXPECT_EQ(texts(wanted_routes(peers, true, {})),
            (std::vector<std::string>{"100.64.0.2/32", "100.64.0.3/32", "192.168.7.0/24", "fd7a:115c::2/128"}));
}

TEST(VpnTunRoutes, AcceptedRouteOverTheServerIsLeftOut) {
  const std::vector<control::Node> peers = {peer({"100.64.0.2/32"}, {"203.0.113.0/24", "198.51.100.0/24"})};
  const std::vector<wg::IpAddr> servers = {*wg::parse_ip_addr("203.0.113.7")};
  EXPECT_EQ(texts(wanted_routes(peers, true, servers)),
            (std::vector<std::string>{"100.64.0.2/32", "198.51.100.0/24"}));
}

TEST(VpnTunRoutes, NetworkFormClearsHostBits) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.168.7.5/24", "192.168.7.0"}, {"10.1.2.3/9", "10.0.0.0"},  {"100.64.0.2/32", "100.64.0.2"},
      {"fd7a:115c::ff/120", "fd7a:115c::"}, {"fd7a:115c:1::1/33", "fd7a:115c::"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(wg::to_string(network_form(*wg::parse_ip_prefix(in)).addr), out) << in;
  }
}

TEST(VpnTunRoutes, SyncStopsAtTheFirstFailureAndDropDeletesTheRest) {
  std::vector<std::string> log;
  std::string failing;
  // Stands in for the system's route command. It logs before it decides on failure, so the log
  // shows attempts and not just successes. The failing text is captured by reference, which lets
  // the test choose a different route to fail between calls.
  auto command = [&](platform::RouteTable::Change c, const wg::IpPrefix& p) -> base::Status {
    const std::string text = wg::to_string(p.addr) + "/" + std::to_string(p.bits);
    log.push_back((c == platform::RouteTable::Change::add ? "add " : "del ") + text);
    if (text == failing) return base::Error("設定 VPN 路由 " + text + " 失敗：File exists");
    return base::ok_status();
  };
  const auto set = [](std::vector<control::Node> peers) { return wanted_routes(peers, false, {}); };
  {
    // The inner scope ends this object's life before the log is compared, so the deletions made by
    // its destructor are part of what is checked.
    InstalledRoutes routes(command);
    ASSERT_TRUE(routes.sync(set({peer({"100.64.0.2/32", "100.64.0.3/32"}, {})})).ok());
    // The map changes: .2 goes, .4 and .5 come; .4 fails, .5 is never tried.
    failing = "100.64.0.4/32";
    // Installed are .2 and .3, wanted are .3, .4 and .5. The stale .2 is deleted first, .3 is left
    // alone, and the failed .4 is not recorded, so .3 is all that remains.
    auto st = routes.sync(set({peer({"100.64.0.3/32", "100.64.0.4/32", "100.64.0.5/32"}, {})}));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().report(), "設定 VPN 路由 100.64.0.4/32 失敗：File exists");
    EXPECT_EQ(texts(routes.routes()), (std::vector<std::string>{"100.64.0.3/32"}));
    failing = "100.64.0.3/32";  // a failed deletion on the way out is only warned about
  }
  // The last entry comes from the destructor: it tries to delete .3 although that command is set
  // to fail.
  EXPECT_EQ(log, (std::vector<std::string>{"add 100.64.0.2/32", "add 100.64.0.3/32", "del 100.64.0.2/32",
                                           "add 100.64.0.4/32", "del 100.64.0.3/32"}));
}

// Returns standard output alone and ignores the exit code, so an empty string can mean no matching
// routes, a missing device or a command that could not be run.
std::string ip_output(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  auto r = test_support::run_command(args);
  return r.ok() ? r->out : std::string();
}

control::MapResponse map_with(std::vector<std::string> own, std::vector<control::Node> peers) {
  control::MapResponse map;
  map.node.emplace();
  map.node->addresses = std::move(own);
  map.peers = std::move(peers);
  return map;
}

TEST(VpnTunAdapter, NeedsOwnAddresses) {
  // The first map has no node at all and the second has one whose sole address does not parse.
  // Both must end in the same error.
  for (const auto& map : {control::MapResponse{}, map_with({"junk"}, {})}) {
    auto tun = open_tun(map, "pvtun", false, {});
    ASSERT_FALSE(tun.ok());
    EXPECT_EQ(tun.error().report(), "VPN 沒有自己的位址");
  }
}

TEST(VpnTunAdapter, FollowsTheMapAndDeletesItsRoutesWhenDropped) {
  if (::getuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/net/tun";
  // A failed ASSERT inside this lambda returns from the lambda only, which skips the remaining
  // steps of the scenario.
  test_support::in_private_network([] {
    // Two different IPv4 addresses and a duplicate: the checks below expect the adapter to carry
    // the first address of each family and no other.
    const std::vector<std::string> own = {"100.64.0.9/32", "fd7a::1/128", "100.64.0.1/32", "100.64.0.1/32"};
    // The control server sits at 10.99.0.1: a route over it stays out.
    const std::vector<wg::IpAddr> servers = {*wg::parse_ip_addr("10.99.0.1")};
    auto tun = open_tun(map_with(own, {peer({"100.64.0.2/32", "fd7a::2/128"}, {"192.168.7.5/24", "10.99.0.0/16"})}),
                        "pvtun", true, servers);
    ASSERT_TRUE(tun.ok()) << tun.error().report();
    TunState& state = **tun;
    EXPECT_EQ(state.adapter_name(), "pvtun");
    const std::string addr = ip_output({"-j", "addr", "show", "dev", "pvtun"});
    EXPECT_NE(addr.find("\"mtu\":1280"), std::string::npos) << addr;
    EXPECT_NE(addr.find("\"local\":\"100.64.0.9\",\"prefixlen\":32"), std::string::npos) << addr;
    // The closing quote in the pattern makes it match the complete address and not a longer one
    // that starts with the same digits.
    EXPECT_EQ(addr.find("100.64.0.1\""), std::string::npos) << addr;
    EXPECT_NE(addr.find("\"local\":\"fd7a::1\",\"prefixlen\":128"), std::string::npos) << addr;
    const std::string v4 = ip_output({"-j", "-4", "route", "show", "dev", "pvtun"});
    EXPECT_NE(v4.find("\"dst\":\"100.64.0.2\""), std::string::npos) << v4;
    EXPECT_NE(v4.find("\"dst\":\"192.168.7.0/24\""), std::string::npos) << v4;
    EXPECT_EQ(v4.find("10.99.0.0"), std::string::npos) << v4;
    EXPECT_NE(ip_output({"-j", "-6", "route", "show", "dev", "pvtun"}).find("\"dst\":\"fd7a::2\""), std::string::npos);

    // A new map: the peer left, another came.
    ASSERT_TRUE(sync_routes(state, map_with(own, {peer({"100.64.0.3/32"}, {})})).ok());
    EXPECT_EQ(texts(state.routes()), std::vector<std::string>{"100.64.0.3/32"});
    // Compares the kernel's table as a whole, so a route left over from the first map would show
    // up here even if the recorded set were right.
    EXPECT_EQ(ip_output({"-4", "route", "show", "dev", "pvtun"}), "100.64.0.3 scope link \n");

    // Other own addresses: nothing is touched.
    auto moved = sync_routes(state, map_with({"100.64.0.7/32"}, {}));
    ASSERT_FALSE(moved.ok());
    EXPECT_EQ(moved.error().report(), "VPN 位址已變更，請重新啟動 vpn up 以更新網卡");
    EXPECT_EQ(texts(state.routes()), std::vector<std::string>{"100.64.0.3/32"});

    // The second of three additions is routed elsewhere already: the tool's
    // text comes back, the first stays recorded, the third is never tried.
    ASSERT_EQ(std::system("ip route add 100.64.0.5/32 dev pv1"), 0);
    auto clash = sync_routes(
        state, map_with(own, {peer({"100.64.0.4/32"}, {}), peer({"100.64.0.5/32"}, {}), peer({"100.64.0.6/32"}, {})}));
    ASSERT_FALSE(clash.ok());
    // A search with rfind limited to position 0 is a prefix test; the tool's text that follows is
    // checked separately.
    EXPECT_EQ(clash.error().report().rfind("設定 VPN 路由 100.64.0.5/32 失敗：", 0), 0u) << clash.error().report();
    EXPECT_NE(clash.error().report().find("File exists"), std::string::npos) << clash.error().report();
    EXPECT_EQ(texts(state.routes()), std::vector<std::string>{"100.64.0.4/32"});
    EXPECT_EQ(ip_output({"-4", "route", "show", "dev", "pvtun"}), "100.64.0.4 scope link \n");

    // Dropping deletes the routes while a packet task still holds the device.
    auto device = state.device();
    // The state reference dangles from here on, which is why the device handle had to be taken out
    // beforehand.
    tun->reset();
    EXPECT_EQ(ip_output({"-4", "route", "show", "dev", "pvtun"}), "");
    // A TUN device that is not persistent lives as long as a descriptor to it is open, so the link
    // is still there until the handle is released below.
    EXPECT_NE(ip_output({"link", "show", "pvtun"}), "");
    device.reset();
    EXPECT_EQ(ip_output({"link", "show", "pvtun"}), "");
  });
}

}  // namespace
}  // namespace pemvo::vpn_node
