// Which system routes the adapter should carry for a network map.
#pragma once

#include <set>
#include <span>

#include "control/records.h"
#include "wg/ip.h"

namespace pemvo::agent {

// IPv4 before IPv6; within a family by address, then by length.
struct RouteOrder {
  bool operator()(const wg::IpPrefix& a, const wg::IpPrefix& b) const;
};
using RouteSet = std::set<wg::IpPrefix, RouteOrder>;

// The prefix with its host bits cleared.
wg::IpPrefix network_form(wg::IpPrefix prefix);

// Every non-expired peer's Addresses and, with `accept_routes`, its
// AllowedIPs, in network form; unreadable entries and default routes are
// left out. An accepted route that covers one of `servers` (the control
// and relay connections' addresses) is left out with a warning: routing it
// into the adapter would cut the node off from them.
RouteSet wanted_routes(std::span<const control::Node> peers, bool accept_routes,
                       std::span<const wg::IpAddr> servers);

}  // namespace pemvo::agent
