/*
 * Folds each map update into the stored network map and derives one-off endpoint reports from the
 * kept poll request.
 */
#include "vpn_node/map.h"

#include <algorithm>
#include <unordered_set>

namespace pemvo::vpn_node {

void merge_map_update(control::MapResponse& stored, control::MapResponse update) {
  if (update.node) stored.node = std::move(update.node);
  // A non-empty list replaces the stored one whole; an empty one means no change.
  if (!update.peers.empty()) stored.peers = std::move(update.peers);
  // Runs after the replacement, so it filters the new list too: peers 1, 2, 3 with 2 removed leave
  // 1, 3.
  if (!update.peers_removed.empty()) {
    const std::unordered_set<std::int64_t> removed(update.peers_removed.begin(), update.peers_removed.end());
    std::erase_if(stored.peers, [&](const control::Node& peer) { return removed.contains(peer.id); });
  }
  if (update.dns_config) stored.dns_config = std::move(update.dns_config);
  if (update.packet_filter) stored.packet_filter = std::move(update.packet_filter);
}

control::MapPollRequest endpoint_report(const control::MapPollRequest& kept,
                                        const std::vector<base::SocketAddress>& endpoints) {
  // A copy, so the kept request retains its own flags for reconnects.
  control::MapPollRequest report = kept;
  report.endpoints = endpoints;
  report.keep_alive = false;
  report.omit_peers = true;
  report.stream = false;
  return report;
}

}  // namespace pemvo::vpn_node
