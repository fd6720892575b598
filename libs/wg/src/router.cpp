/*
 * Moves IP packets between local traffic and per-peer WireGuard tunnels, and applies the access
 * policy to what comes in. A netmap replaces the peer map and route table together under peers_mu;
 * the packet paths take shared pointers from there and then work under one peer's mutex. Outbound
 * packets are routed by destination, usually leave a flow record and are encapsulated. Inbound
 * datagrams are decapsulated, checked against routes, flows and rules, then answered or handed on.
 * Nothing here takes peers_mu while it holds a peer's mutex, and that order must stay.
 */
#include "wg/router.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "hash_mix.h"
#include "wg/packet.h"

namespace pemvo::wg {

namespace {

using Bytes = std::vector<std::uint8_t>;

// One working buffer per thread for the engine's output. Every caller
// copies what it hands on before it returns, and nothing here suspends, so
// no two users of one thread's buffer overlap.
std::span<std::uint8_t> scratch() {
  thread_local std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[kWorkBufferSize]);
  return {buf.get(), kWorkBufferSize};
}

bool holds_own(const WgRouter& r, const IpAddr& a) {
  std::shared_lock lock(r.own_addresses_mu);
  return std::find(r.own_addresses.begin(), r.own_addresses.end(), a) != r.own_addresses.end();
}

// Text that does not parse is skipped, so one bad entry costs only itself; a peer left with no
// prefixes gets no routes.
std::vector<IpPrefix> parse_prefixes(const std::vector<std::string>& texts) {
  std::vector<IpPrefix> out;
  for (const auto& t : texts)
    if (auto p = parse_ip_prefix(t)) out.push_back(*p);
  return out;
}

// The copy is needed because the datagram lies in the thread's scratch buffer, which the next
// tunnel call overwrites.
void offer_outbound(WgRouter& r, const Key32& key, std::span<const std::uint8_t> datagram) {
  (void)r.outbound_tx(key, Bytes(datagram.begin(), datagram.end()));
}

// The flow key a reply to one of our flows would have been recorded under.
std::optional<FlowKey> reply_key(const PacketInfo& p) {
  if (p.protocol == kProtoIcmp) {
    // An inbound echo reply carries type 0 in dst_port, while our request was recorded with type
    // 8; the key swaps the addresses and puts the 8 back.
    if (p.dst_port != 0) return std::nullopt;
    return FlowKey{p.src_port, p.dst, p.src, kProtoIcmp, 8};
  }
  if (p.protocol == kProtoIcmpV6) {
    if (p.dst_port != 129) return std::nullopt;
    return FlowKey{p.src_port, p.dst, p.src, kProtoIcmpV6, 128};
  }
  // A flow recorded as port 5000 to 443 gets its reply as 443 to 5000; swapping both ends gives
  // the recorded key again.
  return FlowKey{p.dst_port, p.dst, p.src, p.protocol, p.src_port};
}

bool flow_accepts(WgRouter& r, const PacketInfo& p) {
  const TimePoint now = r.clock.steady_now();
  std::lock_guard lock(r.flows_mu);
  r.flows.purge(now);
  const auto key = reply_key(p);
  if (!key || r.flows.empty()) return false;
  const auto deadline = r.flows.deadline(*key);
  return deadline && *deadline > now;
}

bool rules_accept(const WgRouter& r, const PacketInfo& p) {
  std::shared_lock lock(r.rules_mu);
  // Until a filter has arrived everything is refused here; an empty rule list refuses everything
  // too, since any_of over nothing is false.
  if (!r.rules) return false;
  return std::any_of(r.rules->begin(), r.rules->end(), [&](const CompiledRule& rule) { return rule.matches(p); });
}

// With the peer's mutex held: the packet joins `accepted` when it passes.
// A source counts only when the outbound lookup would send its replies back
// to this same peer: a broad prefix (an exit node's 0.0.0.0/0) must not let
// a peer speak with another device's address.
void filter_inbound(WgRouter& r, const RouteTable& routes, const WgPeer& peer, const IpAddr& source,
                    std::span<const std::uint8_t> packet, std::vector<Bytes>& accepted) {
  if (packet.empty()) return;
  const auto* back = routes.lookup(source);
  // If one peer owns a /0 and another a /32 inside it, a packet from the first with that /32 as
  // its source finds the second and is dropped.
  if (!back || back->peer.get() != &peer) {
    PEMVO_DEBUG("pemvo_wg", "來源位址不屬於這個 peer，丟掉", {"peer", peer.peer_name}, {"src", to_string(source)});
    return;
  }
  const auto info = parse_packet_info(packet);
  if (!info) return;
  const std::uint16_t peerapi = r.peerapi_port.load();
  // A peerapi port of 0 turns the first exception off. The tests stop at the first pass, so
  // flows_mu and rules_mu are taken only when needed.
  const bool pass = (peerapi != 0 && info->protocol == kProtoTcp && info->dst_port == peerapi &&
                     holds_own(r, info->dst)) ||
                    flow_accepts(r, *info) || rules_accept(r, *info);
  if (!pass) {
    PEMVO_DEBUG("pemvo_wg", "被存取政策擋下", {"peer", peer.peer_name}, {"src", to_string(info->src)},
                {"dst", to_string(info->dst)}, {"proto", info->protocol}, {"port", info->dst_port});
    return;
  }
  accepted.emplace_back(packet.begin(), packet.end());
}

}  // namespace

std::size_t WgRouter::KeyHash::operator()(const Key32& k) const noexcept {
  std::uint64_t h = seed;
  for (std::size_t i = 0; i < k.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, k.data() + i, 8);
    h = hash_mix(h, w);
  }
  return static_cast<std::size_t>(h);
}

WgRouter::WgRouter(const Key32& key, OutboundOffer outbound, InboundOffer inbound, const base::Clock& clk,
                   base::Random& rnd, FlowLimits flow_limits)
    : outbound_tx(std::move(outbound)),
      inbound_tx(std::move(inbound)),
      private_key(key),
      clock(clk),
      random(rnd),
      peers(0, KeyHash{rnd.next_u64()}),
      routes(std::make_shared<RouteTable>()),
      flows(flow_limits),
      handshake_limiter(std::make_shared<RateLimiter>(rnd, kHandshakesBeforeCookies)) {}

WgRouter::~WgRouter() { ts2021::wipe(private_key); }

std::shared_ptr<WgRouter> router_new(const Key32& private_key, OutboundOffer outbound, InboundOffer inbound,
                                     const base::Clock& clock, base::Random& random, FlowLimits flow_limits) {
  return std::make_shared<WgRouter>(private_key, std::move(outbound), std::move(inbound), clock, random, flow_limits);
}

void router_apply_netmap(WgRouter& r, const control::MapResponse& map) {
  // A map without a node or a filter leaves the old value in place, but the peer list below is
  // taken as complete: an absent peer is removed.
  if (map.node) {
    std::vector<IpAddr> own;
    for (const auto& p : parse_prefixes(map.node->addresses)) own.push_back(p.addr);
    std::unique_lock lock(r.own_addresses_mu);
    r.own_addresses = std::move(own);
  }
  if (map.packet_filter) {
    std::vector<CompiledRule> compiled;
    compiled.reserve(map.packet_filter->size());
    for (const auto& rule : *map.packet_filter) compiled.push_back(compile_rule(rule));
    std::unique_lock lock(r.rules_mu);
    r.rules = std::move(compiled);
  }
  std::unique_lock lock(r.peers_mu);
  WgRouter::PeerMap fresh(0, r.peers.hash_function());
  for (const auto& node : map.peers) {
    if (node.expired || node.key.is_zero()) continue;
    const Key32& key = node.key.bytes;
    auto allowed = parse_prefixes(node.allowed_ips);
    const auto old = r.peers.find(key);
    // An unchanged peer keeps its WgPeer, and with it the session keys, counters and queued
    // packets. A change in the parsed prefixes, even in their order, makes a new tunnel that must
    // shake hands again.
    if (old != r.peers.end() && old->second->allowed_ips == allowed) {
      fresh[key] = old->second;
      continue;
    }
    auto peer = std::make_shared<WgPeer>();
    peer->peer_name = node.name;
    peer->allowed_ips = std::move(allowed);
    TunnelConfig c;
    c.private_key = r.private_key;
    c.peer_public = key;
    c.persistent_keepalive = kPersistentKeepalive;
    // The low eight bits stay free for the tunnel's own session counter: the value 5 gives 0x500,
    // and that tunnel's indices run from 0x500 to 0x5FF.
    c.index = r.next_index.fetch_add(1) << 8;
    c.rate_limiter = r.handshake_limiter;
    c.random = &r.random;
    c.wall_start = r.clock.wall_now();
    c.mono_start = r.clock.steady_now();
    peer->tunnel_state = std::make_unique<Tunnel>(c);
    ts2021::wipe(c.private_key);
    fresh[key] = std::move(peer);
  }
  // Visited in the map's order, so that between equal prefixes the later
  // peer wins.
  auto routes = std::make_shared<RouteTable>();
  for (const auto& [key, peer] : fresh)
    for (const auto& p : peer->allowed_ips) routes->add(p, key, peer);
  // Both are replaced under one exclusive lock, so no reader pairs new peers with old routes.
  // Packets in progress hold shared pointers, which keep a removed peer alive until they finish.
  r.peers.swap(fresh);
  r.routes = std::move(routes);
}

std::vector<IpAddr> router_own_addresses(const WgRouter& r) {
  std::shared_lock lock(r.own_addresses_mu);
  return r.own_addresses;
}

namespace {

std::shared_ptr<const RouteTable> routes_of(const WgRouter& r) {
  std::shared_lock lock(r.peers_mu);
  return r.routes;
}

}  // namespace

std::optional<std::pair<Key32, std::shared_ptr<WgPeer>>> router_peer_for(const WgRouter& r, const IpAddr& dst) {
  // The local pointer keeps the table alive while `route` points into it; key and peer are copied
  // out before it goes.
  const auto routes = routes_of(r);
  const auto* route = routes->lookup(dst);
  if (!route) return std::nullopt;
  return std::make_pair(route->key, route->peer);
}

bool router_has_peer_for(const WgRouter& r, const IpAddr& dst) { return router_peer_for(r, dst).has_value(); }

std::vector<PeerStats> router_peer_stats(const WgRouter& r) {
  const TimePoint now = r.clock.steady_now();
  std::vector<PeerStats> out;
  std::shared_lock lock(r.peers_mu);
  for (const auto& [key, peer] : r.peers) {
    std::lock_guard peer_lock(peer->mu);
    const auto st = peer->tunnel_state->stats(now);
    out.push_back({peer->peer_name, key, st.tx_bytes, st.rx_bytes, st.last_handshake_age});
  }
  return out;
}

void router_tick_timers(WgRouter& r) {
  std::vector<std::pair<Key32, std::shared_ptr<WgPeer>>> all;
  {
    std::shared_lock lock(r.peers_mu);
    // The copied list lets peers_mu go before the tunnels run, so a netmap update does not wait
    // for the timers of all peers.
    all.assign(r.peers.begin(), r.peers.end());
  }
  const auto buf = scratch();
  for (const auto& [key, peer] : all) {
    std::lock_guard lock(peer->mu);
    const auto res = peer->tunnel_state->update_timers(buf, r.clock.steady_now());
    if (res.kind == TunnResultKind::WriteToNetwork) offer_outbound(r, key, res.data);
  }
}

// A success status means that the packet reached the tunnel, not that it left: without usable keys
// it is queued, and what goes out may be a handshake initiation instead.
base::Status send_outbound_packet(WgRouter& r, std::span<const std::uint8_t> packet) {
  const auto info = parse_packet_info(packet);
  if (!info) return base::Error("不是 IP 封包");
  auto route = router_peer_for(r, info->dst);
  if (!route) return base::Error(fmt::format("{} 不在任何節點的範圍裡", to_string(info->dst)));
  // Among ICMP packets only an echo request opens a flow; our own echo replies, for example, must
  // not let anything back in.
  const bool icmp_other = (info->protocol == kProtoIcmp && info->dst_port != 8) ||
                          (info->protocol == kProtoIcmpV6 && info->dst_port != 128);
  if (!icmp_other) {
    const FlowKey key{info->src_port, info->src, info->dst, info->protocol, info->dst_port};
    const TimePoint now = r.clock.steady_now();
    // The flow is recorded before the packet is sealed, so a fast reply handled on another thread
    // already finds it. The lock ends with this block, before the peer's mutex is taken.
    std::lock_guard lock(r.flows_mu);
    r.flows.purge(now);
    r.flows.record(key, route->first, now + kFlowLifetime);
  }
  const auto buf = scratch();
  auto& [key, peer] = *route;
  std::lock_guard lock(peer->mu);
  const auto res = peer->tunnel_state->encapsulate(packet, buf, r.clock.steady_now());
  if (res.kind == TunnResultKind::WriteToNetwork) offer_outbound(r, key, res.data);
  return {};
}

void handle_wg_inbound(WgRouter& r, const Key32& sender, std::span<const std::uint8_t> source,
                       std::span<const std::uint8_t> datagram) {
  std::shared_ptr<WgPeer> peer;
  std::shared_ptr<const RouteTable> routes;
  {
    std::shared_lock lock(r.peers_mu);
    const auto it = r.peers.find(sender);
    if (it != r.peers.end()) peer = it->second;
    routes = r.routes;
  }
  if (!peer) {
    PEMVO_DEBUG("pemvo_wg", "不認得的 peer 送來封包（netmap 還沒更新？）",
                {"key", key_prefix_hex(std::span(sender).first(4))});
    return;
  }
  std::vector<Bytes> accepted;
  {
    const auto buf = scratch();
    std::lock_guard lock(peer->mu);
    auto res = peer->tunnel_state->decapsulate(source, datagram, buf, r.clock.steady_now());
    // One datagram can release several outputs. Each is copied out before the next call, since
    // that call reuses buf; the empty datagram asks only for what is pending, and the loop ends on
    // plaintext, an error or nothing.
    while (res.kind == TunnResultKind::WriteToNetwork) {
      offer_outbound(r, sender, res.data);
      res = peer->tunnel_state->decapsulate(source, {}, buf, r.clock.steady_now());
    }
    if (res.kind == TunnResultKind::Err) {
      PEMVO_DEBUG("pemvo_wg", "WireGuard 解不開", {"peer", peer->peer_name}, {"error", to_string(res.error)});
    } else if (res.kind == TunnResultKind::WriteToTunnelV4 || res.kind == TunnResultKind::WriteToTunnelV6) {
      filter_inbound(r, *routes, *peer, res.source, res.data, accepted);
    }
  }
  // This runs after the peer's mutex is released: an echo reply goes back through
  // send_outbound_packet, which locks that same peer again and uses the same scratch buffer.
  for (auto& packet : accepted) {
    const auto info = parse_packet_info(packet);
    if (info && holds_own(r, info->dst)) {
      if (auto reply = build_icmp_echo_reply(packet)) {
        (void)send_outbound_packet(r, *reply);
        continue;
      }
    }
    (void)r.inbound_tx(sender, std::move(packet));
  }
}

std::string key_prefix_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

}  // namespace pemvo::wg
