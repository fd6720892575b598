/*
 * Works out which routes a network map calls for and brings the installed set in line with it.
 * Prefixes are reduced to network form before entering a set, so different spellings of one
 * network collapse into one entry. The installed set changes only after a route command succeeds,
 * which lets a later sync resume after a failure.
 */
#include "vpn_tun.h"

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>

#include "base/log.h"

namespace pemvo::agent {

bool RouteOrder::operator()(const wg::IpPrefix& a, const wg::IpPrefix& b) const {
  // The zone takes no part in the order, so prefixes differing only there count as the same route.
  return std::tie(a.addr.is_v6, a.addr.octets, a.bits) < std::tie(b.addr.is_v6, b.addr.octets, b.bits);
}

wg::IpPrefix network_form(wg::IpPrefix prefix) {
  const size_t width = prefix.addr.is_v6 ? 16 : 4;
  for (size_t i = 0; i < width; ++i) {
    // Number of leading bits kept in this byte. For a /20 the IPv4 bytes keep 8, 8, 4 and 0,
    // giving masks 0xff, 0xff, 0xf0 and 0x00.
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
    if (!prefix || prefix->bits == 0) return std::nullopt;
    return network_form(*prefix);
  };
  for (const auto& peer : peers) {
    if (peer.expired) continue;
    for (const auto& a : peer.addresses) {
      if (auto p = take(a)) wanted.insert(*p);
    }
    if (!accept_routes) continue;
    for (const auto& a : peer.allowed_ips) {
      auto p = take(a);
      if (!p) continue;
      bool covers_server = false;
      for (const auto& server : servers) {
        // One covered server is enough to drop the route, so the search stops there and warns
        // once.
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

base::Status InstalledRoutes::sync(const RouteSet& wanted) {
  for (auto it = routes_.begin(); it != routes_.end();) {
    if (wanted.contains(*it)) {
      ++it;
      continue;
    }
    // A route whose removal fails stays recorded, so the next sync or the destructor tries it
    // again.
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
    // A destructor has no status to return, so failures are only logged.
    if (auto st = command_(platform::RouteTable::Change::remove, p); !st.ok()) {
      PEMVO_WARN("pemvo_agent::vpn_tun", "移除 VPN 路由失敗", {"error", st.error().report()},
                 {"route", wg::to_string(p.addr) + "/" + std::to_string(p.bits)});
    }
  }
}

}  // namespace pemvo::agent
