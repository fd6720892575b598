// How the node keeps its network map: one stream message folded into the
// stored map, and the one-off request that reports new endpoints.
#pragma once

#include <vector>

#include "base/socket_address.h"
#include "control/records.h"

namespace pemvo::vpn_node {

// `Node`, a non-empty `Peers` (whole list, the update's order), then
// `PeersRemoved` (by ID, the others keep their order), `DNSConfig` and
// `PacketFilter` change the stored map; every other field is ignored.
void merge_map_update(control::MapResponse& stored, control::MapResponse update);

// A copy of the kept request that reports `endpoints` once: no keep-alive,
// no peers, no stream.
control::MapPollRequest endpoint_report(const control::MapPollRequest& kept,
                                        const std::vector<base::SocketAddress>& endpoints);

}  // namespace pemvo::vpn_node
