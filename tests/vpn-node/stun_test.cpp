/*
 * Checks how a STUN server is picked from a network map. The table test feeds hand-built maps to
 * stun_candidates and compares the port and the ordered host list. The second test runs
 * choose_stun_server on a runtime and checks which of those hosts ends up as a socket address.
 */
#include "vpn_node/stun.h"

#include <gtest/gtest.h>

namespace pemvo::vpn_node {
namespace {

control::DERPNode derp_node(std::int64_t stun_port, std::string ipv4, std::string host_name = "derp.example") {
  control::DERPNode n;
  n.stun_port = stun_port;
  n.ipv4 = std::move(ipv4);
  n.host_name = std::move(host_name);
  return n;
}

// The DERP map is created even when no regions are given, so a map without regions stays distinct
// from a response that has no DERP map at all.
control::MapResponse map_of(std::map<std::string, std::vector<control::DERPNode>> regions) {
  control::MapResponse m;
  m.derp_map.emplace();
  for (auto& [key, nodes] : regions) m.derp_map->regions[key].nodes = std::move(nodes);
  return m;
}

TEST(StunServer, TheFirstNodeOfTheLowestRegionWithNodesDecides) {
  struct Case {
    const char* name;
    control::MapResponse netmap;
    std::optional<std::uint16_t> port;
    std::vector<std::string> hosts;
  } cases[] = {
      {"no DERP map", control::MapResponse{}, std::nullopt, {}},
      {"regions by number, not text",
       map_of({{"10", {derp_node(10, "10.0.0.10")}}, {"2", {derp_node(20, "10.0.0.2"), derp_node(21, "x")}}}), 20,
       {"10.0.0.2", "ctl.example"}},
      {"empty regions skipped, 0 means 3478, host name without IPv4",
       map_of({{"1", {}}, {"3", {derp_node(0, "", "relay.example")}}}), 3478, {"relay.example", "ctl.example"}},
      {"-1 ends the search", map_of({{"1", {derp_node(-1, "10.0.0.1")}}, {"2", {derp_node(3478, "10.0.0.2")}}}),
       std::nullopt, {}},
      {"port above 65535", map_of({{"1", {derp_node(70000, "10.0.0.1")}}}), std::nullopt, {}},
      {"no region with nodes", map_of({{"1", {}}}), std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = stun_candidates(c.netmap, "ctl.example");
    ASSERT_EQ(got.has_value(), c.port.has_value());
    // The assertion above has shown that both sides agree, so past this line the expected port is
    // set as well.
    if (!got) continue;
    EXPECT_EQ(got->port, *c.port);
    EXPECT_EQ(got->hosts, c.hosts);
  }
}

TEST(StunServer, CandidatesWithoutAnIPv4AddressGiveWayToTheNext) {
  base::Runtime rt;
  // The node has no IPv4 and its host name is an IPv6 literal, so the fallback host is chosen,
  // still with the node's port 3479.
  auto chosen = rt.block_on(choose_stun_server(map_of({{"1", {derp_node(3479, "", "::1")}}}), "127.0.0.1"));
  ASSERT_TRUE(chosen);
  EXPECT_EQ(base::format_socket_address(*chosen), "127.0.0.1:3479");

  // Here the fallback is IPv6 too, which leaves nothing to choose.
  auto none = rt.block_on(choose_stun_server(map_of({{"1", {derp_node(3479, "", "::1")}}}), "::1"));
  EXPECT_FALSE(none);
}

}  // namespace
}  // namespace pemvo::vpn_node
