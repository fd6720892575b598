// Routes wanted for a network map.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vpn_tun.h"

namespace pemvo::agent {
namespace {

// Builds a node with just the fields these tests set. The prefixes stay plain text, so malformed
// ones can be passed in too.
control::Node peer(std::vector<std::string> addresses, std::vector<std::string> allowed, bool expired = false) {
  control::Node n;
  n.addresses = std::move(addresses);
  n.allowed_ips = std::move(allowed);
  n.expired = expired;
  return n;
}

// Keeps the set's own order, so the expected lists check the sorting as well: IPv4 comes before
// IPv6.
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
  auto command = [&](platform::RouteTable::Change c, const wg::IpPrefix& p) -> base::Status {
    const std::string text = wg::to_string(p.addr) + "/" + std::to_string(p.bits);
    // Logged before the failure is decided, so the list shows attempts and not just successes.
    log.push_back((c == platform::RouteTable::Change::add ? "add " : "del ") + text);
    if (text == failing) return base::Error("設定 VPN 路由 " + text + " 失敗：File exists");
    return base::ok_status();
  };
  const auto set = [](std::vector<control::Node> peers) { return wanted_routes(peers, false, {}); };
  {
    // The inner block ends the object's life before the log is compared, because its destructor
    // deletes the routes that are still installed.
    InstalledRoutes routes(command);
    ASSERT_TRUE(routes.sync(set({peer({"100.64.0.2/32", "100.64.0.3/32"}, {})})).ok());
    // The map changes: .2 goes, .4 and .5 come; .4 fails, .5 is never tried.
    failing = "100.64.0.4/32";
    auto st = routes.sync(set({peer({"100.64.0.3/32", "100.64.0.4/32", "100.64.0.5/32"}, {})}));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().report(), "設定 VPN 路由 100.64.0.4/32 失敗：File exists");
    // The deletion of .2 came before the additions and stands. The failed .4 is not recorded, so
    // .3 is the one route left to delete on the way out.
    EXPECT_EQ(texts(routes.routes()), (std::vector<std::string>{"100.64.0.3/32"}));
    failing = "100.64.0.3/32";  // a failed deletion on the way out is only warned about
  }
  EXPECT_EQ(log, (std::vector<std::string>{"add 100.64.0.2/32", "add 100.64.0.3/32", "del 100.64.0.2/32",
                                           "add 100.64.0.4/32", "del 100.64.0.3/32"}));
}

}  // namespace
}  // namespace pemvo::agent
