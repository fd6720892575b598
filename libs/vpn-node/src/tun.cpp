/*
 * Opens the VPN's network adapter and keeps the system's routes in step with the network map.
 * open_tun builds a TunState from the node's own addresses and calls sync_routes, which can be
 * called again for later maps. That derives the wanted set with wanted_routes, and InstalledRoutes
 * applies the difference. InstalledRoutes tracks the routes its own commands added, and its
 * destructor removes them.
 */
#include "vpn_node/tun.h"

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>

#include "base/log.h"

namespace pemvo::vpn_node {

bool RouteOrder::operator()(const wg::IpPrefix& a, const wg::IpPrefix& b) const {
  return std::tie(a.addr.is_v6, a.addr.octets, a.bits) < std::tie(b.addr.is_v6, b.addr.octets, b.bits);
}

wg::IpPrefix network_form(wg::IpPrefix prefix) {
  const size_t width = prefix.addr.is_v6 ? 16 : 4;
  for (size_t i = 0; i < width; ++i) {
    const int keep = std::clamp(static_cast<int>(prefix.bits) - static_cast<int>(i) * 8, 0, 8);
    prefix.addr.octets[i] &= static_cast<uint8_t>(0xff00 >> keep);
  }
  prefix.addr.zone = 0;
  return prefix;
}

RouteSet wanted_routes(std::span<const control::Node> peers, bool accept_routes,
                       std::span<const wg::IpAddr> servers) {
  RouteSet wanted;
  auto take = [](const std::string& text) -> std::optional<wg::IpPrefix> {
    auto prefix = wg::parse_ip_prefix(text);
    // Zero-length prefixes are dropped, so a peer cannot take over the default route.
    if (!prefix || prefix->bits == 0) return std::nullopt;
    return network_form(*prefix);
  };
  for (const auto& peer : peers) {
    if (peer.expired) continue;
    for (const auto& a : peer.addresses) {
      if (auto p = take(a)) wanted.insert(*p);
    }
    // A peer's own addresses are taken in either case; the wider allowed_ips need accept_routes.
    if (!accept_routes) continue;
    for (const auto& a : peer.allowed_ips) {
      auto p = take(a);
      if (!p) continue;
      bool covers_server = false;
      for (const auto& server : servers) {
        // Such a route would pull the traffic to the control server into the tunnel, so the whole
        // prefix is left out.
        if (!p->contains(server)) continue;
        PEMVO_WARN("pemvo_agent::vpn_tun", "略過會蓋住控制伺服器位址的路由", {"route", a},
                   {"server", wg::to_string(server)});
        covers_server = true;
        break;
      }
      if (!covers_server) wanted.insert(*p);
    }
  }
  return wanted;
}

// Removes stale routes first, then adds missing ones. routes_ changes right after each successful
// command, so when an error ends the call early it still matches what was done, and the next sync
// carries on from there.
base::Status InstalledRoutes::sync(const RouteSet& wanted) {
  for (auto it = routes_.begin(); it != routes_.end();) {
    if (wanted.contains(*it)) {
      ++it;
      continue;
    }
    if (auto st = command_(platform::RouteTable::Change::remove, *it); !st.ok()) return st;
    it = routes_.erase(it);
  }
  for (const auto& p : wanted) {
    if (routes_.contains(p)) continue;
    if (auto st = command_(platform::RouteTable::Change::add, p); !st.ok()) return st;
    routes_.insert(p);
  }
  return base::ok_status();
}

InstalledRoutes::~InstalledRoutes() {
  for (const auto& p : routes_) {
    // A failed removal is logged and the remaining routes are still tried.
    if (auto st = command_(platform::RouteTable::Change::remove, p); !st.ok()) {
      PEMVO_WARN("pemvo_agent::vpn_tun", "移除 VPN 路由失敗", {"error", st.error().report()},
                 {"route", wg::to_string(p.addr) + "/" + std::to_string(p.bits)});
    }
  }
}

// Nothing means the map has no node; an empty set means the node has no address that parses. Zones
// are cleared so that sets from different maps compare equal.
std::optional<OwnAddresses> own_addresses_of(const control::MapResponse& map) {
  if (!map.node) return std::nullopt;
  OwnAddresses own;
  for (const auto& entry : map.node->addresses) {
    if (auto p = wg::parse_ip_prefix(entry)) {
      auto a = p->addr;
      a.zone = 0;
      own.insert(a);
    }
  }
  return own;
}

TunState::TunState(std::shared_ptr<platform::TunDevice> device, OwnAddresses own, bool accept_routes,
                   std::vector<wg::IpAddr> servers, InstalledRoutes::Command command)
    : device_(std::move(device)),
      own_(std::move(own)),
      accept_routes_(accept_routes),
      servers_(std::move(servers)),
      routes_(std::move(command)) {}

base::Result<std::unique_ptr<TunState>> open_tun(const control::MapResponse& map, const std::string& name,
                                                 bool accept_routes, std::vector<wg::IpAddr> servers) {
  auto own = own_addresses_of(map);
  if (!own || own->empty()) return base::Error("VPN 沒有自己的位址");
  platform::TunConfig config;
  config.name = name;
  config.mtu = 1280;
  for (const auto& a : *own) {
    // The adapter keeps one IPv4 address: the last in set order.
    if (a.is_v6) {
      config.ipv6.push_back(wg::to_string(a));
    } else {
      config.ipv4 = wg::to_string(a);
    }
  }
  auto device = platform::TunDevice::open(config);
  if (!device.ok()) return std::move(device).error();
  auto shared = std::make_shared<platform::TunDevice>(std::move(*device));
  // The route table takes its name from the opened device, and this must happen before `shared` is
  // moved into the TunState below.
  auto table = std::make_shared<platform::RouteTable>(shared->name());
  auto command = [table](platform::RouteTable::Change change, const wg::IpPrefix& p) {
    return table->change(change, wg::to_string(p.addr) + "/" + std::to_string(p.bits), p.addr.is_v6);
  };
  auto tun = std::make_unique<TunState>(std::move(shared), std::move(*own), accept_routes, std::move(servers),
                                        std::move(command));
  // On failure dropping `tun` deletes what was added and closes the device.
  if (auto st = sync_routes(*tun, map); !st.ok()) return std::move(st).error();
  return tun;
}

base::Status sync_routes(TunState& tun, const control::MapResponse& map) {
  auto own = own_addresses_of(map);
  if (!own) return base::Error("VPN 沒有自己的位址");
  // The adapter receives its addresses in open_tun alone, so a changed set is reported before any
  // route is touched.
  if (*own != tun.own_) return base::Error("VPN 位址已變更，請重新啟動 vpn up 以更新網卡");
  return tun.routes_.sync(wanted_routes(map.peers, tun.accept_routes_, tun.servers_));
}

}  // namespace pemvo::vpn_node
