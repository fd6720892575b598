/*
 * Picks an IPv4 address for a STUN server from the network map. stun_candidates turns the first
 * node of the lowest-numbered region that has nodes into a port and two hosts; choose_stun_server
 * resolves these in order and returns the first IPv4 result.
 */
#include "vpn_node/stun.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <map>

namespace pemvo::vpn_node {

namespace {

// Region numbers as numbers: the map keys them by their text ("10" < "2").
std::optional<std::int64_t> region_number(const std::string& key) {
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), n);
  // The whole key must be a number: "12a" and an empty key give nothing, and the caller skips that
  // region.
  if (ec != std::errc() || end != key.data() + key.size()) return std::nullopt;
  return n;
}

}  // namespace

std::optional<StunCandidates> stun_candidates(const control::MapResponse& netmap, const std::string& server_host) {
  if (!netmap.derp_map) return std::nullopt;
  std::map<std::int64_t, const control::DERPRegion*> by_number;
  for (const auto& [key, region] : netmap.derp_map->regions) {
    // The pointers refer into netmap, so by_number must not outlive it. If "1" and "01" both
    // occur, emplace keeps the first one met.
    if (auto n = region_number(key)) by_number.emplace(*n, &region);
  }
  for (const auto& [number, region] : by_number) {
    if (region->nodes.empty()) continue;
    const control::DERPNode& node = region->nodes.front();
    // An out-of-range port ends the search; later regions are not tried.
    if (node.stun_port < 0 || node.stun_port > 65535) return std::nullopt;
    StunCandidates out;
    // Port 0 selects 3478, the standard STUN port.
    out.port = node.stun_port == 0 ? 3478 : static_cast<std::uint16_t>(node.stun_port);
    out.hosts.push_back(node.ipv4.empty() ? node.host_name : node.ipv4);
    // The server host is the fallback, tried on the same port.
    out.hosts.push_back(server_host);
    return out;
  }
  return std::nullopt;
}

base::Task<std::optional<base::SocketAddress>> choose_stun_server(control::MapResponse netmap,
                                                                  std::string server_host) {
  const std::optional<StunCandidates> candidates = stun_candidates(netmap, server_host);
  if (!candidates) co_return std::nullopt;
  // The resolver runs the blocking lookup on its own thread.
  boost::asio::ip::udp::resolver resolver(co_await boost::asio::this_coro::executor);
  const std::string port = std::to_string(candidates->port);
  for (const std::string& host : candidates->hosts) {
    auto [ec, results] =
        co_await resolver.async_resolve(host, port, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) continue;
    for (const auto& entry : results) {
      const auto address = entry.endpoint().address();
      if (!address.is_v4()) continue;
      const auto bytes = address.to_v4().to_bytes();
      co_return base::SocketAddress{base::IpAddress::v4(bytes[0], bytes[1], bytes[2], bytes[3]), candidates->port};
    }
  }
  co_return std::nullopt;
}

}  // namespace pemvo::vpn_node
