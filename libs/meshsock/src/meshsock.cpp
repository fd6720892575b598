/*
 * Delivers datagrams to peers over a direct UDP path when a recent pong has proved one, and
 * through the relay otherwise. A send without a fresh path may start a burst of pings; a matching
 * pong records the path, and later sends and heartbeats use it. Incoming UDP is split between STUN
 * waiters, disco handling and the inbound callback. Peer state is guarded by state_mu, which
 * seal_disco_message and send_disco_ping take themselves, so callers copy what they need and
 * release it first.
 */
#include "meshsock/meshsock.h"

#include <sodium.h>

#include <algorithm>
#include <array>

#include "base/log.h"
#include "derp/box.h"
#include "stun/stun.h"
#include "wg/router.h"

namespace pemvo::meshsock {

namespace {

using Bytes = std::vector<std::uint8_t>;

bool contains(const std::vector<SocketAddress>& list, const SocketAddress& a) {
  return std::find(list.begin(), list.end(), a) != list.end();
}

template <typename List>
void erase_value(List& list, const SocketAddress& a) {
  list.erase(std::remove(list.begin(), list.end(), a), list.end());
}

// Ages: nothing when the stored time lies ahead of `now`.
std::optional<Duration> age(wg::TimePoint now, wg::TimePoint then) {
  if (then > now) return std::nullopt;
  return now - then;
}

bool is_fresh(const DirectPath& d, wg::TimePoint now) {
  // A pong stamped later than `now` counts as fresh. A pong aged exactly kDirectFresh is already
  // stale.
  const auto a = age(now, d.last_pong);
  return !a || *a < kDirectFresh;
}

bool is_best(const PeerEndpoints& p, const SocketAddress& a) {
  return p.direct && p.direct->best_endpoint == a;
}

// The oldest entry of `learned` that is not the peer's best endpoint.
std::optional<SocketAddress> eviction_victim(const PeerEndpoints& p, const std::deque<SocketAddress>& learned) {
  for (const auto& a : learned)
    if (!is_best(p, a)) return a;
  return std::nullopt;
}

// Appends an endpoint that disco taught; past the limit the oldest learned
// one goes, so a roaming peer always gets its newest address in.
void learn_endpoint(PeerEndpoints& p, const SocketAddress& a) {
  // An endpoint already listed keeps its place: seeing it again does not make it newer for
  // eviction.
  if (contains(p.endpoints, a)) return;
  p.endpoints.push_back(a);
  p.learned_endpoints.push_back(a);
  if (p.learned_endpoints.size() <= kMaxLearnedEndpoints) return;
  if (auto victim = eviction_victim(p, p.learned_endpoints)) {
    erase_value(p.endpoints, *victim);
    erase_value(p.learned_endpoints, *victim);
  }
}

// peer_by_endpoint[a] := key, keeping at most kMaxLearnedSources non-map
// addresses per peer.
void learn_source(MeshSock& ms, const wg::Key32& key, const SocketAddress& a) {
  // The caller holds state_mu, as accept_pong and answer_ping do. A key that is not in the peer
  // table leaves everything unchanged.
  auto pit = ms.peers.find(key);
  if (pit == ms.peers.end()) return;
  auto it = ms.peer_by_endpoint.find(a);
  // The address now belongs to another peer. It must leave the old peer's list, or a later
  // eviction there would erase the mapping that is about to be written for the new one.
  if (it != ms.peer_by_endpoint.end() && it->second != key) {
    auto old = ms.peers.find(it->second);
    if (old != ms.peers.end()) erase_value(old->second.learned_sources, a);
  }
  ms.peer_by_endpoint[a] = key;
  PeerEndpoints& p = pit->second;
  if (contains(p.map_endpoints, a)) return;
  // Removing and appending again makes the address the newest, so eviction takes the one that has
  // gone longest without being confirmed.
  erase_value(p.learned_sources, a);
  p.learned_sources.push_back(a);
  if (p.learned_sources.size() <= kMaxLearnedSources) return;
  if (auto victim = eviction_victim(p, p.learned_sources)) {
    erase_value(p.learned_sources, *victim);
    // The list entry and the mapping go together. Datagrams from the evicted address are then
    // unknown until disco teaches it again.
    ms.peer_by_endpoint.erase(*victim);
  }
}

TxId random_tx(base::Random& r) {
  TxId id{};
  r.fill(id);
  return id;
}

}  // namespace

std::size_t SocketAddressHash::operator()(const SocketAddress& a) const noexcept {
  return wg::IpAddrHash{}(a.ip) * 31 + a.port;
}

MeshSock::MeshSock(WgInbound inbound, const wg::Key32& disco_priv, const wg::Key32& node_pub,
                   std::shared_ptr<DatagramSocket> sock, base::Random& rng)
    : wg_inbound(std::move(inbound)),
      socket(std::move(sock)),
      disco_private(disco_priv),
      disco_public(derp::public_key_of(disco_priv)),
      node_public(node_pub),
      random(rng) {}

// sodium_memzero is used because a plain memset just before destruction could be optimized away.
MeshSock::~MeshSock() { sodium_memzero(disco_private.data(), disco_private.size()); }

std::shared_ptr<MeshSock> meshsock_new(WgInbound inbound, const wg::Key32& disco_private, const wg::Key32& node_public,
                                       std::shared_ptr<DatagramSocket> socket, base::Random& random) {
  return std::make_shared<MeshSock>(std::move(inbound), disco_private, node_public, std::move(socket), random);
}

std::shared_ptr<MeshSock> meshsock_new(std::shared_ptr<wg::WgRouter> router, const wg::Key32& disco_private,
                                       const wg::Key32& node_public, std::shared_ptr<DatagramSocket> socket,
                                       base::Random& random) {
  // The callback owns a share of the router, which therefore lives at least as long as the
  // callback does.
  WgInbound inbound = [router = std::move(router)](const wg::Key32& sender, std::span<const std::uint8_t> source,
                                                   std::span<const std::uint8_t> d) {
    handle_wg_inbound(*router, sender, source, d);
  };
  return meshsock_new(std::move(inbound), disco_private, node_public, std::move(socket), random);
}

void meshsock_apply_netmap(MeshSock& ms, const std::vector<control::Node>& nodes) {
  std::lock_guard lock(ms.state_mu);
  std::map<wg::Key32, bool> seen;
  for (const auto& node : nodes) {
    // A node without both keys is not marked as seen, so a peer already stored under its node key
    // is removed below.
    if (node.key.is_zero() || node.disco_key.is_zero()) continue;
    const wg::Key32& key = node.key.bytes;
    seen[key] = true;
    PeerEndpoints& p = ms.peers[key];
    // The direct path was proved with the old disco key, so a changed key discards it and the peer
    // has to be pinged again. A newly created entry normally passes through here too.
    if (p.disco_key != node.disco_key.bytes) {
      p.disco_key = node.disco_key.bytes;
      p.direct.reset();
    }
    p.map_endpoints = node.endpoints;
    for (const auto& e : node.endpoints) {
      if (!contains(p.endpoints, e)) p.endpoints.push_back(e);
      // A map endpoint no longer counts against the learned limits.
      erase_value(p.learned_endpoints, e);
      erase_value(p.learned_sources, e);
    }
    ms.peers_by_disco[node.disco_key.bytes] = key;
  }
  // Peers go first, because the two index maps are then filtered against the peers that remain.
  std::erase_if(ms.peers, [&](const auto& kv) { return !seen.contains(kv.first); });
  std::erase_if(ms.peers_by_disco, [&](const auto& kv) { return !ms.peers.contains(kv.second); });
  std::erase_if(ms.peer_by_endpoint, [&](const auto& kv) { return !ms.peers.contains(kv.second); });
}

void meshsock_set_endpoints(MeshSock& ms, std::vector<SocketAddress> endpoints) {
  std::lock_guard lock(ms.local_mu);
  ms.local_endpoints = std::move(endpoints);
}

void meshsock_set_derp(MeshSock& ms, std::optional<base::Sender<RelayItem>> sender) {
  std::optional<base::Sender<RelayItem>> previous;  // released after the lock
  std::lock_guard lock(ms.derp_mu);
  previous = std::exchange(ms.derp_sender, std::move(sender));
}

void send_via_derp(MeshSock& ms, const wg::Key32& node_key, std::vector<std::uint8_t> datagram) {
  std::lock_guard lock(ms.derp_mu);
  if (!ms.derp_sender) return;
  // Only datagrams the queue accepted are counted. With no sender set, or when the queue refuses,
  // the datagram is dropped without notice to the caller.
  if (ms.derp_sender->try_send(RelayItem{node_key, std::move(datagram)}) == base::TrySend::Sent)
    ms.relay_sent.fetch_add(1, std::memory_order_relaxed);
}

std::optional<SocketAddress> fresh_direct_endpoint(const PeerEndpoints& peer, wg::TimePoint now) {
  if (peer.direct && is_fresh(*peer.direct, now)) return peer.direct->best_endpoint;
  return std::nullopt;
}

bool is_new_direct_path(const SocketAddress& endpoint, wg::TimePoint now, const DirectPath& previous) {
  // True for a different address, and also for the same address once its last pong has gone stale.
  // accept_pong uses this to log a path when it opens rather than on every pong.
  return previous.best_endpoint != endpoint || !is_fresh(previous, now);
}

namespace {

// Where a datagram for a peer goes now. Takes state_mu's holder's word.
struct SendPlan {
  bool known = false;                 // a peer of the map; else the relay
  bool burst = false;                 // a ping burst is due
  std::optional<SocketAddress> target;  // the fresh direct endpoint
};

// The caller must hold state_mu. Besides choosing the route, this records the send, which is what
// keeps heartbeats going for the peer, and claims a ping burst when one is due.
SendPlan plan_send_locked(MeshSock& ms, const wg::Key32& node_key, wg::TimePoint now) {
  SendPlan plan;
  auto it = ms.peers.find(node_key);
  if (it == ms.peers.end()) return plan;
  plan.known = true;
  PeerEndpoints& p = it->second;
  p.last_send = now;
  plan.target = fresh_direct_endpoint(p, now);
  if (!plan.target) {
    if (!p.last_ping_burst) {
      plan.burst = true;
    } else if (auto a = age(now, *p.last_ping_burst)) {
      plan.burst = *a >= kPingBurstInterval;
    }
    // Stamped under the same lock as the decision, so that concurrent senders do not both start a
    // burst. With ten datagrams for one pathless peer in a batch, the first plan gets the burst
    // and the other nine see age zero.
    if (plan.burst) p.last_ping_burst = now;
  }
  return plan;
}

// Pings every endpoint of the peer and asks it, through the relay, to ping
// ours (CallMeMaybe).
void send_ping_burst(MeshSock& ms, const wg::Key32& node_key, wg::TimePoint now) {
  std::vector<SocketAddress> endpoints;
  {
    std::lock_guard lock(ms.state_mu);
    // The list is copied because send_disco_ping locks state_mu for itself on each call.
    if (auto it = ms.peers.find(node_key); it != ms.peers.end()) endpoints = it->second.endpoints;
  }
  for (const auto& e : endpoints) send_disco_ping(ms, node_key, e, now);
  std::vector<SocketAddress> local;
  {
    std::lock_guard lock(ms.local_mu);
    local = ms.local_endpoints;
  }
  // With no local endpoints known there is nothing for the peer to ping, so only our own pings go
  // out.
  if (!local.empty()) {
    if (auto msg = seal_disco_message(ms, node_key, call_me_maybe_plaintext(local)))
      send_via_derp(ms, node_key, std::move(*msg));
  }
}

}  // namespace

void send_to_peer(MeshSock& ms, const wg::Key32& node_key, std::span<const std::uint8_t> datagram, wg::TimePoint now) {
  SendPlan plan;
  {
    std::lock_guard lock(ms.state_mu);
    plan = plan_send_locked(ms, node_key, now);
  }
  // The burst only prepares later sends. This datagram keeps the route already planned, even if a
  // pong arrives meanwhile.
  if (plan.burst) send_ping_burst(ms, node_key, now);
  if (!plan.target) {
    send_via_derp(ms, node_key, std::vector<std::uint8_t>(datagram.begin(), datagram.end()));
    return;
  }
  if (ms.socket->try_send_to(*plan.target, datagram)) ms.direct_sent.fetch_add(1, std::memory_order_relaxed);
}

void send_batch_to_peers(MeshSock& ms, std::span<std::pair<wg::Key32, std::vector<std::uint8_t>>> items,
                         wg::TimePoint now) {
  while (!items.empty()) {
    const std::size_t n = std::min(items.size(), platform::kSendBatch);
    std::array<SendPlan, platform::kSendBatch> plans;
    {
      // One lock covers the plans of the whole chunk. Sending waits until it is released, since a
      // burst takes state_mu again.
      std::lock_guard lock(ms.state_mu);
      for (std::size_t i = 0; i < n; ++i) plans[i] = plan_send_locked(ms, items[i].first, now);
    }
    std::array<platform::OutgoingDatagram, platform::kSendBatch> direct;
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (plans[i].burst) send_ping_burst(ms, items[i].first, now);
      if (plans[i].target) {
        direct[count++] = {*plans[i].target, items[i].second};
      } else {
        // Relayed datagrams are moved out of `items`, so the caller must not expect their contents
        // afterwards.
        send_via_derp(ms, items[i].first, std::move(items[i].second));
      }
    }
    // A datagram the socket refuses is dropped, as a single send drops it.
    for (std::size_t at = 0; at < count;) {
      const std::size_t sent = ms.socket->try_send_batch(std::span(direct).subspan(at, count - at));
      ms.direct_sent.fetch_add(sent, std::memory_order_relaxed);
      // The extra one steps over the refused datagram. With five queued and two sent, `at` goes
      // from 0 to 3: index 2 is dropped and the next call starts at index 3. When all five are
      // sent, `at` becomes 6 and the loop ends.
      at += sent + 1;
    }
    items = items.subspan(n);
  }
}

void meshsock_heartbeat(MeshSock& ms, wg::TimePoint now) {
  std::vector<std::pair<wg::Key32, SocketAddress>> targets;
  {
    std::lock_guard lock(ms.state_mu);
    for (auto& [key, p] : ms.peers) {
      // The path need not be fresh: a stale one is still pinged while the peer is in use, and a
      // pong can bring it back.
      if (!p.last_send || !p.direct) continue;
      if (auto a = age(now, *p.last_send); a && *a >= kHeartbeatIdle) continue;
      auto pong_age = age(now, p.direct->last_pong);
      // A recent pong already shows that the path works, so no ping is needed yet.
      if (!pong_age || *pong_age < kHeartbeatInterval) continue;
      if (p.last_heartbeat_ping) {
        auto a = age(now, *p.last_heartbeat_ping);
        // Limits pings to one per interval even when none is answered, since last_pong does not
        // advance in that case.
        if (!a || *a < kHeartbeatInterval) continue;
      }
      p.last_heartbeat_ping = now;
      targets.emplace_back(key, p.direct->best_endpoint);
    }
  }
  for (const auto& [key, endpoint] : targets) send_disco_ping(ms, key, endpoint, now);
}

std::optional<PeerPath> meshsock_peer_path(MeshSock& ms, const wg::Key32& node_key, wg::TimePoint now) {
  std::lock_guard lock(ms.state_mu);
  auto it = ms.peers.find(node_key);
  // A fresh endpoint implies that `direct` is set, which is why it is dereferenced below without
  // another check.
  if (it == ms.peers.end() || !fresh_direct_endpoint(it->second, now)) return std::nullopt;
  return PeerPath{it->second.direct->best_endpoint, it->second.direct->rtt};
}

void handle_derp_packet(MeshSock& ms, const wg::Key32& sender, std::span<const std::uint8_t> datagram,
                        wg::TimePoint now) {
  ms.relay_received.fetch_add(1, std::memory_order_relaxed);
  if (looks_like_disco(datagram)) {
    handle_disco(ms, datagram, std::nullopt, sender, now);
  } else {
    // A relayed packet has no UDP address, so the sender's 32-byte key also serves as the source.
    // handle_udp_datagram passes 6 or 18 bytes instead, so the two kinds differ in length.
    ms.wg_inbound(sender, sender, datagram);
  }
}

std::optional<std::vector<std::uint8_t>> seal_disco_message(MeshSock& ms, const wg::Key32& node_key,
                                                            std::span<const std::uint8_t> plaintext) {
  // The key is copied under the lock so that sealing runs without it. The result is empty for an
  // unknown peer or a failed seal.
  wg::Key32 peer_disco{};
  {
    std::lock_guard lock(ms.state_mu);
    auto it = ms.peers.find(node_key);
    if (it == ms.peers.end()) return std::nullopt;
    peer_disco = it->second.disco_key;
  }
  derp::Nonce24 nonce{};
  ms.random.fill(nonce);
  auto box = derp::derp_box_seal(ms.disco_private, peer_disco, nonce, plaintext);
  if (!box) return std::nullopt;
  Bytes msg;
  // The order is 6 bytes of magic, the 32-byte sender disco key, the 24-byte nonce, then the box.
  // handle_disco reads the same layout at offsets 6 and 38, so both must change together.
  msg.reserve(kDiscoHeaderSize + box->size());
  msg.insert(msg.end(), kDiscoMagic.begin(), kDiscoMagic.end());
  msg.insert(msg.end(), ms.disco_public.begin(), ms.disco_public.end());
  msg.insert(msg.end(), nonce.begin(), nonce.end());
  msg.insert(msg.end(), box->begin(), box->end());
  return msg;
}

void send_disco_ping(MeshSock& ms, const wg::Key32& node_key, const SocketAddress& endpoint, wg::TimePoint now) {
  const TxId tx = random_tx(ms.random);
  auto msg = seal_disco_message(ms, node_key, ping_plaintext(tx, ms.node_public));
  if (!msg) return;
  {
    std::lock_guard lock(ms.state_mu);
    // Each new ping clears out expired ones, so unanswered pings do not pile up while pinging
    // continues.
    std::erase_if(ms.pending_pings, [&](const auto& kv) {
      auto a = age(now, kv.second.sent);
      return a && *a >= kPendingPingLifetime;
    });
    // Recorded before the ping is sent, because a pong that finds no pending entry is ignored.
    ms.pending_pings[tx] = PendingPing{node_key, endpoint, now};
  }
  (void)ms.socket->try_send_to(endpoint, *msg);
}

namespace {

void accept_pong(MeshSock& ms, const wg::Key32& key, std::span<const std::uint8_t> plain,
                 const std::optional<SocketAddress>& udp_source, wg::TimePoint now) {
  TxId tx{};
  std::copy_n(plain.begin() + 2, tx.size(), tx.begin());
  std::lock_guard lock(ms.state_mu);
  auto pending = ms.pending_pings.find(tx);
  if (pending == ms.pending_pings.end()) return;
  // Copied, because erasing the entry would leave a reference dangling. The entry is used up even
  // if the checks below fail, so a repeated pong has no effect.
  const PendingPing ping = pending->second;
  ms.pending_pings.erase(pending);
  // Only a pong that comes over UDP from the very address that was pinged, and from the peer it
  // was meant for, proves the path.
  if (ping.node_key != key || !udp_source || *udp_source != ping.endpoint) return;
  const SocketAddress& u = *udp_source;
  const Duration rtt = age(now, ping.sent).value_or(Duration::zero());
  // The source is learned even if another path stays the best one, so that the peer's datagrams
  // from this address can be attributed to it.
  learn_source(ms, key, u);
  auto it = ms.peers.find(key);
  if (it == ms.peers.end()) return;
  PeerEndpoints& p = it->second;
  // A fresh path at another address is replaced only by a strictly faster one. Against a best of
  // 20 ms, a 20 ms pong changes nothing and a 15 ms pong takes over. A pong from the current best
  // address skips this test and renews the path.
  if (p.direct && p.direct->best_endpoint != u && is_fresh(*p.direct, now) && !(rtt < p.direct->rtt)) return;
  if (!p.direct || is_new_direct_path(u, now, *p.direct)) {
    const double rtt_ms = std::chrono::duration<double, std::milli>(rtt).count();
    PEMVO_INFO("pemvo_wg::meshsock", "直連打通", {"peer", wg::key_prefix_hex(std::span(key).first(4))},
               {"addr", base::format_socket_address(u)}, {"rtt_ms", rtt_ms});
  }
  p.direct = DirectPath{now, u, rtt};
}

void answer_ping(MeshSock& ms, const wg::Key32& key, std::span<const std::uint8_t> plain,
                 const std::optional<SocketAddress>& udp_source, wg::TimePoint now) {
  TxId tx{};
  std::copy_n(plain.begin() + 2, tx.size(), tx.begin());
  // The pong tells the peer the address its ping came from, or zeros if the ping came through the
  // relay.
  const Bytes pong = pong_plaintext(tx, udp_source);
  if (!udp_source) {
    if (auto msg = seal_disco_message(ms, key, pong)) send_via_derp(ms, key, std::move(*msg));
    return;
  }
  const SocketAddress& u = *udp_source;
  // This test guards only what is stored. The block also ends the lock before the pong is sealed,
  // which takes state_mu again.
  if (is_usable_endpoint(u)) {
    std::lock_guard lock(ms.state_mu);
    learn_source(ms, key, u);
    if (auto it = ms.peers.find(key); it != ms.peers.end()) learn_endpoint(it->second, u);
  }
  if (auto msg = seal_disco_message(ms, key, pong)) (void)ms.socket->try_send_to(u, *msg);
  std::optional<SocketAddress> fresh;
  {
    std::lock_guard lock(ms.state_mu);
    if (auto it = ms.peers.find(key); it != ms.peers.end()) fresh = fresh_direct_endpoint(it->second, now);
  }
  // An empty `fresh` also differs from `u`, so a peer without a working path is pinged back at
  // once. Once `u` is the fresh best endpoint, its pings get only a pong.
  if (fresh != u) send_disco_ping(ms, key, u, now);
}

void take_call_me_maybe(MeshSock& ms, const wg::Key32& key, std::span<const std::uint8_t> plain, wg::TimePoint now) {
  std::vector<SocketAddress> listed;
  // handle_disco has already rejected plaintexts under two bytes, so the subtraction cannot wrap.
  // A 42-byte message leaves 40 bytes, which is two entries of 18; the last 4 bytes are ignored.
  const std::size_t n = std::min((plain.size() - 2) / kWireEndpointSize, kMaxCallMeMaybeEntries);
  for (std::size_t i = 0; i < n; ++i) {
    const auto e = endpoint_from_wire(plain.subspan(2 + i * kWireEndpointSize).first<kWireEndpointSize>());
    if (is_usable_endpoint(e) && !contains(listed, e)) listed.push_back(e);
  }
  {
    std::lock_guard lock(ms.state_mu);
    if (auto it = ms.peers.find(key); it != ms.peers.end())
      for (const auto& e : listed) learn_endpoint(it->second, e);
  }
  for (const auto& e : listed) send_disco_ping(ms, key, e, now);
}

}  // namespace

void handle_disco(MeshSock& ms, std::span<const std::uint8_t> message, const std::optional<SocketAddress>& udp_source,
                  const std::optional<wg::Key32>& relay_sender, wg::TimePoint now) {
  if (!looks_like_disco(message)) return;
  wg::Key32 sender_disco{};
  derp::Nonce24 nonce{};
  std::copy_n(message.begin() + 6, 32, sender_disco.begin());
  std::copy_n(message.begin() + 38, 24, nonce.begin());
  const auto plain = derp::derp_box_open(ms.disco_private, sender_disco, nonce, message.subspan(kDiscoHeaderSize));
  if (!plain || plain->size() < 2) return;
  std::optional<wg::Key32> found;
  {
    std::lock_guard lock(ms.state_mu);
    if (auto it = ms.peers_by_disco.find(sender_disco); it != ms.peers_by_disco.end()) found = it->second;
  }
  if (!found) {
    PEMVO_DEBUG("pemvo_wg::meshsock", "不認得的 disco 金鑰（netmap 還沒更新？）");
    return;
  }
  const wg::Key32 key = *found;
  // Over the relay, the node key that the packet came under must own the disco key that sealed the
  // message; otherwise the message is dropped.
  if (!udp_source && relay_sender && *relay_sender != key) return;
  const std::span<const std::uint8_t> p(*plain);
  switch (p[0]) {
    case kDiscoPing:
      // 14 is the two header bytes plus the 12-byte transaction id. Anything after that is not
      // examined here.
      if (p.size() >= 14) answer_ping(ms, key, p, udp_source, now);
      break;
    case kDiscoPong:
      if (p.size() >= 14) accept_pong(ms, key, p, udp_source, now);
      break;
    case kDiscoCallMeMaybe:
      take_call_me_maybe(ms, key, p, now);
      break;
    default:
      break;
  }
}

void handle_udp_datagram(MeshSock& ms, std::span<const std::uint8_t> d, const SocketAddress& source,
                         wg::TimePoint now) {
  if (stun::is_binding_answer(d)) {
    std::lock_guard lock(ms.stun_mu);
    auto it = ms.stun_waiters.find(stun::transaction_id_of(d));
    if (it == ms.stun_waiters.end()) return;
    // The slot leaves the map before it is used, so a waiter gets at most one answer and a
    // repeated answer finds nobody.
    auto slot = std::move(it->second);
    ms.stun_waiters.erase(it);
    if (auto addr = stun::parse_stun_response(d)) slot.send(*addr);
    return;  // a slot without a value is released here
  }
  if (looks_like_disco(d)) {
    handle_disco(ms, d, source, std::nullopt, now);
    return;
  }
  std::optional<wg::Key32> key;
  {
    std::lock_guard lock(ms.state_mu);
    // Addresses from the network map alone are not enough here: entries come from learn_source,
    // after a ping or pong has arrived from that address.
    if (auto it = ms.peer_by_endpoint.find(source); it != ms.peer_by_endpoint.end()) key = it->second;
  }
  if (!key) {
    PEMVO_TRACE("pemvo_wg::meshsock", "不認得來源的 UDP 封包", {"from", base::format_socket_address(source)});
    return;
  }
  ms.direct_received.fetch_add(1, std::memory_order_relaxed);
  std::array<std::uint8_t, 18> from{};
  const std::size_t n = source.ip.is_v6 ? 16 : 4;
  std::copy_n(source.ip.octets.begin(), n, from.begin());
  // The port follows the address big-endian, giving 4 + 2 = 6 bytes for IPv4 and 16 + 2 = 18 for
  // IPv6.
  from[n] = static_cast<std::uint8_t>(source.port >> 8);
  from[n + 1] = static_cast<std::uint8_t>(source.port);
  ms.wg_inbound(*key, std::span(from).first(n + 2), d);
}

void stun_waiter_insert(MeshSock& ms, const TxId& id, base::OneshotSender<SocketAddress> slot) {
  std::lock_guard lock(ms.stun_mu);
  // Register before sending the request, as an answer without a waiter is discarded. Inserting the
  // same id again replaces the earlier slot.
  ms.stun_waiters.insert_or_assign(id, std::move(slot));
}

void stun_waiter_remove(MeshSock& ms, const TxId& id) {
  // Declared before the lock so that it is destroyed after it: the slot is released once stun_mu
  // is free.
  std::optional<base::OneshotSender<SocketAddress>> gone;
  std::lock_guard lock(ms.stun_mu);
  if (auto it = ms.stun_waiters.find(id); it != ms.stun_waiters.end()) {
    gone.emplace(std::move(it->second));
    ms.stun_waiters.erase(it);
  }
}

}  // namespace pemvo::meshsock
