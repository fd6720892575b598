// Folding stream messages into the stored network map, the endpoint report
// made from the kept request, and the relay's upgrade request.
#include "vpn_node/map.h"

#include <gtest/gtest.h>

#include "vpn_node/derp.h"

namespace pemvo::vpn_node {
namespace {

// Builds network maps, poll requests and server records in memory and checks the values derived
// from them, without a connection or a thread. Peers are told apart by id, and ids() turns a
// merged map back into a plain list in the same order. Each row of the merge table starts from a
// fresh copy of one stored map, so no row sees the effect of an earlier one. The other two tests
// compare a derived request with the kept one, and an HTTP text byte for byte.
control::Node peer(std::int64_t id) {
  control::Node n;
  n.id = id;
  n.name = "p" + std::to_string(id);
  return n;
}

// Keeps the order of the peers, so comparing the lists also checks that a merge did not reorder
// them.
std::vector<std::int64_t> ids(const control::MapResponse& m) {
  std::vector<std::int64_t> out;
  for (const auto& p : m.peers) out.push_back(p.id);
  return out;
}

TEST(MergeMapUpdate, PeersAreReplacedOrRemovedAndOnlyTheNamedFieldsChange) {
  control::MapResponse stored;
  stored.node = peer(100);
  stored.peers = {peer(1), peer(2), peer(3), peer(4)};
  stored.domain = "kept.example";
  stored.derp_map = control::DERPMap{};
  stored.dns_config = control::DNSConfig{};
  stored.dns_config->domains = {"old"};

  struct Case {
    const char* what;
    std::vector<control::Node> peers;
    std::vector<std::int64_t> removed;
    std::vector<std::int64_t> want;
  };
  // Removal {3, 1, 99} on {1, 2, 3, 4} leaves {2, 4}: the order of the removals does not matter
  // and the unknown id 99 is ignored. In the last row {7, 5, 6} replaces the stored list first and
  // 5 is then taken out of it, giving {7, 6}.
  const Case cases[] = {
      {"nothing", {}, {}, {1, 2, 3, 4}},
      {"removed only, order kept", {}, {3, 1, 99}, {2, 4}},
      {"a new list replaces all", {peer(7), peer(5)}, {}, {7, 5}},
      {"the new list, then its removals", {peer(7), peer(5), peer(6)}, {5}, {7, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    control::MapResponse m = stored;
    control::MapResponse update;
    update.peers = c.peers;
    update.peers_removed = c.removed;
    update.domain = "ignored.example";
    update.derp_map.reset();
    // Peer 42 is in none of the expected lists, so a merge that took up this field would fail
    // every row.
    update.peers_changed = {peer(42)};
    merge_map_update(m, update);
    EXPECT_EQ(ids(m), c.want);
    EXPECT_EQ(m.node, stored.node);
    EXPECT_EQ(m.domain, "kept.example");
    EXPECT_TRUE(m.derp_map.has_value());
    EXPECT_EQ(m.dns_config, stored.dns_config);
  }

  control::MapResponse m = stored;
  control::MapResponse update;
  update.node = peer(101);
  // Present but empty values count as a change: the stored "old" domain has to go, and the empty
  // filter has to be stored as set.
  update.dns_config = control::DNSConfig{};
  update.packet_filter = std::vector<control::FilterRule>{};
  merge_map_update(m, update);
  EXPECT_EQ(m.node->id, 101);
  EXPECT_TRUE(m.dns_config->domains.empty());
  EXPECT_TRUE(m.packet_filter.has_value());
  EXPECT_EQ(ids(m), (std::vector<std::int64_t>{1, 2, 3, 4}));
}

TEST(EndpointReport, CopiesTheKeptRequestWithTheListAndNoStream) {
  control::MapPollRequest kept;
  kept.version = 148;
  kept.compress = "zstd";
  kept.keep_alive = true;
  // Set to true here, as keep_alive is, so the false values checked below can only come from
  // endpoint_report itself.
  kept.stream = true;
  kept.hostinfo = control::Hostinfo{};
  kept.hostinfo->hostname = "box";
  const std::vector<base::SocketAddress> list{*base::parse_socket_address("10.0.0.2:41641"),
                                              *base::parse_socket_address("203.0.113.9:1234")};
  const control::MapPollRequest r = endpoint_report(kept, list);
  EXPECT_EQ(r.endpoints, list);
  EXPECT_FALSE(r.keep_alive);
  EXPECT_TRUE(r.omit_peers);
  EXPECT_FALSE(r.stream);
  EXPECT_FALSE(r.read_only);
  EXPECT_EQ(r.compress, "zstd");
  EXPECT_EQ(r.hostinfo, kept.hostinfo);
}

TEST(DerpUpgradeRequest, HostCarriesThePortOnlyWhenItIsNotTheDefault) {
  struct Case {
    control::ControlServer server;
    const char* host;
  };
  // The default port goes with the flag: 443 when it is true, 80 when it is false, which is why
  // 443 with false is written out. An IPv6 address gets brackets so that its colons are not taken
  // for the port separator.
  const Case cases[] = {
      {{"mesh.example", 443, true}, "mesh.example"},
      {{"mesh.example", 80, false}, "mesh.example"},
      {{"mesh.example", 443, false}, "mesh.example:443"},
      {{"10.0.0.1", 8080, false}, "10.0.0.1:8080"},
      {{"2001:db8::1", 8443, true}, "[2001:db8::1]:8443"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(derp_upgrade_request(c.server),
              std::string("GET /derp HTTP/1.1\r\nHost: ") + c.host + "\r\nUpgrade: DERP\r\nConnection: Upgrade\r\n\r\n");
  }
}

}  // namespace
}  // namespace pemvo::vpn_node
