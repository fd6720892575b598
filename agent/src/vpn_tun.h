// Which system routes the adapter should carry for a network map.
#pragma once

#include <functional>
#include <set>
#include <span>

#include "base/result.h"
#include "control/records.h"
#include "platform/route_table.h"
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

// The routes installed on the adapter, kept in line with the wanted set.
// Dropping it deletes them (a failed deletion is warned about and the next
// one tried).
class InstalledRoutes {
 public:
  using Command = std::function<base::Status(platform::RouteTable::Change, const wg::IpPrefix&)>;

  explicit InstalledRoutes(Command command) : command_(std::move(command)) {}
  ~InstalledRoutes();
  InstalledRoutes(const InstalledRoutes&) = delete;
  InstalledRoutes& operator=(const InstalledRoutes&) = delete;

  // Deletes what is no longer wanted, then adds what is new, each in set
  // order; the first failure stops and is returned (what was done stays
  // recorded, what was not tried stays as it was).
  base::Status sync(const RouteSet& wanted);

  const RouteSet& routes() const { return routes_; }

 private:
  Command command_;
  RouteSet routes_;
};

}  // namespace pemvo::agent
