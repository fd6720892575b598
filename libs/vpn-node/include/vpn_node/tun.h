// Which system routes the adapter should carry for a network map.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "control/records.h"
#include "platform/route_table.h"
#include "platform/tun_device.h"
#include "wg/ip.h"

namespace pemvo::vpn_node {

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

// The own node's addresses in a map (entries that read as prefixes, the
// length dropped, duplicates merged); none when the map has no own node.
struct AddressOrder {
  bool operator()(const wg::IpAddr& a, const wg::IpAddr& b) const { return RouteOrder{}({a, 0}, {b, 0}); }
};
using OwnAddresses = std::set<wg::IpAddr, AddressOrder>;
std::optional<OwnAddresses> own_addresses_of(const control::MapResponse& map);

// The adapter of `vpn up --tun` and the routes it carries. Dropping it
// deletes the routes, then lets go of the device (the packet tasks may hold
// it longer).
class TunState {
 public:
  TunState(std::shared_ptr<platform::TunDevice> device, OwnAddresses own, bool accept_routes,
           std::vector<wg::IpAddr> servers, InstalledRoutes::Command command);

  const std::string& adapter_name() const { return device_->name(); }
  const std::shared_ptr<platform::TunDevice>& device() const { return device_; }
  const RouteSet& routes() const { return routes_.routes(); }

 private:
  friend base::Status sync_routes(TunState& tun, const control::MapResponse& map);
  std::shared_ptr<platform::TunDevice> device_;
  OwnAddresses own_;
  bool accept_routes_;
  std::vector<wg::IpAddr> servers_;
  InstalledRoutes routes_;  // declared last: deleted before the device goes
};

// Creates the adapter `name` for the own addresses of `map` (IPv4 as /32,
// the last in set order when there are several; each IPv6 as /128) and
// installs the map's routes. `servers` are the control and relay
// connections' addresses, which accepted routes must not cover.
base::Result<std::unique_ptr<TunState>> open_tun(const control::MapResponse& map, const std::string& name,
                                                 bool accept_routes, std::vector<wg::IpAddr> servers);

// Brings the routes in line with a new map. Own addresses other than the
// adapter's end it with "VPN 位址已變更，請重新啟動 vpn up 以更新網卡".
base::Status sync_routes(TunState& tun, const control::MapResponse& map);

}  // namespace pemvo::vpn_node
