// Path selection and disco on a fake clock: two nodes whose UDP sends and
// relay items the test carries across by hand.
#include <gtest/gtest.h>

#include <deque>

#include "base/clock.h"
#include "base/log.h"
#include "derp/box.h"
#include "meshsock/meshsock.h"
#include "stun/stun.h"
#include "wg/router.h"

namespace pemvo::meshsock {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Dereferences the parse result without a check, so the text must be a well-formed literal with a
// port; IPv6 addresses go in brackets, as in "[2001:db8::5]:7".
SocketAddress addr(const char* text) { return *base::parse_socket_address(text); }

struct Sent {
  SocketAddress to;
  Bytes bytes;
};

// Stands in for the UDP socket of a node: sends end up in `sent` in order, and nothing arrives
// through it. Tests hand incoming datagrams straight to handle_udp_datagram instead.
class FakeSocket final : public DatagramSocket {
 public:
  explicit FakeSocket(SocketAddress a) : addr_(a) {}
  bool try_send_to(const SocketAddress& to, std::span<const std::uint8_t> d) override {
    // The datagram is recorded before its fate is known. A refused send takes its entry out again,
    // but with `fail` set the entry stays although the call returns false, so such a test must
    // look at counters rather than at `sent`.
    sent.push_back({to, Bytes(d.begin(), d.end())});
    if (refuse_next > 0) {
      --refuse_next;
      sent.pop_back();
      return false;
    }
    return !fail;
  }
  // Notes how many datagrams were offered, then lets the base class send them. They still show up
  // in `sent`, which only try_send_to fills, so `refuse_next` and `fail` apply to batches as well.
  std::size_t try_send_batch(std::span<const platform::OutgoingDatagram> d) override {
    batches.push_back(d.size());
    return DatagramSocket::try_send_batch(d);
  }
  base::Task<base::Result<std::pair<std::size_t, SocketAddress>>> receive_from(std::span<std::uint8_t>) override {
    co_return base::Error("not used");
  }
  SocketAddress local_address() const override { return addr_; }
  std::deque<Sent> sent;
  // Unlike `refuse_next`, which runs out, this makes sends fail until it is cleared.
  bool fail = false;
  int refuse_next = 0;                // sends refused (full buffer) before the next goes
  std::vector<std::size_t> batches;   // the size of each batch offered

 private:
  SocketAddress addr_;
};

// Deterministic key material: byte i is seed + 7 * i modulo 256, so seed 1 gives 1, 8, 15 and so
// on. The first byte is the seed itself, so different seeds give different keys.
wg::Key32 key_from(std::uint8_t seed) {
  wg::Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + 7 * i);
  return k;
}

// One node: keys, a fake socket, what reached WireGuard, its relay queue.
struct Node {
  // The disco private key uses seed + 100 so that it differs from the key behind `node_public`.
  // Nodes built with the same seed share both keys, whatever their address.
  Node(std::uint8_t seed, const char* address)
      : node_public(derp::public_key_of(key_from(seed))),
        disco_private(key_from(seed + 100)),
        socket(std::make_shared<FakeSocket>(addr(address))) {
    // The callback captures `this`, so a Node must stay where it was built for as long as its
    // MeshSock can deliver datagrams.
    ms = meshsock_new([this](const wg::Key32& k, std::span<const std::uint8_t>, std::span<const std::uint8_t> d) { wg.push_back({k, Bytes(d.begin(), d.end())}); },
                      disco_private, node_public, socket, random);
    auto [tx, rx] = base::channel<RelayItem>(kRelayQueueCapacity);
    meshsock_set_derp(*ms, std::move(tx));
    relay.emplace(std::move(rx));
  }
  wg::Key32 node_public;
  wg::Key32 disco_private;
  // Fixed seed, so runs repeat. Declared before `ms`: it exists when the constructor body passes
  // it on, and is destroyed after this node lets go of `ms`.
  base::FakeRandom random{42};
  std::shared_ptr<FakeSocket> socket;
  std::shared_ptr<MeshSock> ms;
  std::vector<std::pair<wg::Key32, Bytes>> wg;
  std::optional<base::Receiver<RelayItem>> relay;

  SocketAddress address() const { return socket->local_address(); }
  // What the control map would say about this node. The endpoints come from the caller and default
  // to none; the socket address is not filled in by itself.
  control::Node record(std::vector<SocketAddress> endpoints = {}) const {
    control::Node n;
    n.key.bytes = node_public;
    n.disco_key.bytes = derp::public_key_of(disco_private);
    n.endpoints = std::move(endpoints);
    return n;
  }
  // Empties the relay queue without waiting, oldest item first. Tests rely on that order to see
  // that a CallMeMaybe goes ahead of the datagram.
  std::vector<RelayItem> take_relay() {
    std::vector<RelayItem> out;
    while (auto item = relay->try_receive()) out.push_back(std::move(*item));
    return out;
  }
  // Leaves an empty queue behind, so a call returns just what was sent since the last one. Some
  // tests call it only to throw away earlier sends.
  std::deque<Sent> take_sent() { return std::exchange(socket->sent, {}); }
  // Uses `at`, so a peer missing from the map throws rather than being created empty. The
  // reference is good only while the peer stays in the map.
  PeerEndpoints& peer(const Node& other) { return ms->peers.at(other.node_public); }
};

// The plaintext inside a disco message sealed for `to`.
std::optional<Bytes> open_disco(const Node& to, const Bytes& msg) {
  // Must come first: the copies below read fixed offsets and need a message long enough for them.
  if (!looks_like_disco(msg)) return std::nullopt;
  wg::Key32 sender{};
  derp::Nonce24 nonce{};
  // Layout: 6 bytes of magic, the sender's 32-byte disco public key, a 24-byte nonce, then the
  // box, which starts at 6 + 32 + 24 = 62.
  std::copy_n(msg.begin() + 6, 32, sender.begin());
  std::copy_n(msg.begin() + 38, 24, nonce.begin());
  return derp::derp_box_open(to.disco_private, sender, nonce, std::span(msg).subspan(62));
}

// Returns the first plaintext byte, or -1 when `to` cannot open the message. No byte equals -1, so
// plain WireGuard data and messages sealed for another node never pass for a disco type.
int type_of(const Node& to, const Bytes& msg) {
  auto p = open_disco(to, msg);
  return p ? (*p)[0] : -1;
}

// Two nodes that know each other's keys and address, with time given explicitly to each call.
// Nothing travels between them until a test carries it, so a test decides what is lost, delayed or
// comes from a different address.
class Paths : public ::testing::Test {
 public:
  Node a{1, "192.0.2.1:1001"}, b{2, "198.51.100.2:2002"};
  base::FakeClock clock;
  // Must stay below `clock`, since members are initialised in declaration order and this reads it.
  wg::TimePoint t0 = clock.steady_now();

  // Both directions are needed: a node answers disco only from a key its own map announced, and
  // can seal only for a peer whose disco key it has.
  void SetUp() override {
    meshsock_apply_netmap(*a.ms, {b.record({b.address()})});
    meshsock_apply_netmap(*b.ms, {a.record({a.address()})});
  }
  wg::TimePoint at(std::chrono::nanoseconds d) const { return t0 + d; }
  // Carries every UDP datagram `from` sent to `to`, with `from`'s address
  // (or `source`) as the source.
  void carry(Node& from, Node& to, wg::TimePoint now, std::optional<SocketAddress> source = std::nullopt) {
    // The destination in `s.to` is ignored, so a Ping aimed at another address of the peer still
    // arrives. Replies wait in the receiver's own socket for the test to take.
    for (auto& s : from.take_sent()) handle_udp_datagram(*to.ms, s.bytes, source.value_or(from.address()), now);
  }
  // a pings b at b's address at `sent`, b answers, the Pong reaches a at `back`.
  void confirm(wg::TimePoint sent, wg::TimePoint back, std::optional<SocketAddress> at_b = std::nullopt) {
    const SocketAddress target = at_b.value_or(b.address());
    // The resulting round trip is `back` minus `sent`: Ping at 0 s and Pong at 30 ms give an RTT
    // of 30 ms.
    send_disco_ping(*a.ms, b.node_public, target, sent);
    carry(a, b, sent, a.address());
    // b may also send a Ping of its own here. It is taken out with the rest but not delivered, so
    // a sees nothing but the Pong, coming from `target` because a Pong from an address other than
    // the pinged one is refused.
    std::deque<Sent> replies = b.take_sent();
    for (auto& s : replies)
      if (s.to == a.address() && type_of(a, s.bytes) == kDiscoPong) handle_udp_datagram(*a.ms, s.bytes, target, back);
  }
};

// Drives send_to_peer across its two time limits. A path is usable while its last Pong is less
// than 6.5 s old, so 6499 ms passes and 6500 ms does not. Without a usable path a burst may start
// once the last one is at least 5 s old.
TEST_F(Paths, Timeline) {
  struct Row {
    const char* name;
    std::optional<std::chrono::nanoseconds> pong_age;      // of a confirmed path
    std::optional<std::chrono::nanoseconds> burst_age;     // of the last burst
    std::vector<SocketAddress> local;
    bool direct;
    int pings;
    int call_me_maybe;
  } rows[] = {
      {"pong 6.499 s old: direct", 6499ms, std::nullopt, {}, true, 0, 0},
      {"pong 6.5 s old: relay and a burst", 6500ms, std::nullopt, {}, false, 1, 0},
      {"pong 6.5 s old, burst 4.9 s ago: relay only", 6500ms, 4900ms, {}, false, 0, 0},
      {"no path, burst 5.0 s ago: burst", std::nullopt, 5000ms, {}, false, 1, 0},
      {"no path, burst 4.9 s ago: none", std::nullopt, 4900ms, {}, false, 0, 0},
      {"pong stamped ahead of now counts as fresh", -1s, std::nullopt, {}, true, 0, 0},
      {"burst stamped ahead of now starts none", std::nullopt, -1s, {}, false, 0, 0},
      {"local endpoints: one CallMeMaybe through the relay", std::nullopt, std::nullopt, {addr("203.0.113.9:9")}, false,
       1, 1},
  };
  const wg::TimePoint now = at(60s);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto& p = a.peer(b);
    // The rows share one peer, so state left by the row before has to go.
    p.direct.reset();
    p.last_ping_burst.reset();
    // A negative age puts the stamp after `now`: -1 s means a Pong one second in the future.
    if (r.pong_age) p.direct = DirectPath{now - *r.pong_age, b.address(), 30ms};
    if (r.burst_age) p.last_ping_burst = now - *r.burst_age;
    // With an empty list there is nothing to announce, so a burst sends Pings but no CallMeMaybe.
    meshsock_set_endpoints(*a.ms, r.local);
    send_to_peer(*a.ms, b.node_public, Bytes(100, 1), now);
    auto sent = a.take_sent();
    auto relayed = a.take_relay();
    int pings = 0, datagrams_direct = 0;
    // The payload of 100 ones is no disco message, so type_of gives -1 and it counts as a direct
    // datagram.
    for (auto& s : sent) (type_of(b, s.bytes) == kDiscoPing ? pings : datagrams_direct)++;
    EXPECT_EQ(pings, r.pings);
    EXPECT_EQ(datagrams_direct, r.direct ? 1 : 0);
    // A direct row leaves the relay empty. Otherwise there is the datagram itself plus any
    // CallMeMaybe, so the last row expects 1 + 1 = 2.
    ASSERT_EQ(relayed.size(), (r.direct ? 0u : 1u) + r.call_me_maybe);
    if (r.call_me_maybe) {
      EXPECT_EQ(type_of(b, relayed.front().datagram), kDiscoCallMeMaybe);  // before the datagram
    }
    if (!r.direct) {
      EXPECT_EQ(relayed.back().datagram, Bytes(100, 1));
    }
  }
}

TEST_F(Paths, WaitingDatagramsGoDirectInOneBatchAndTheRestThroughTheRelay) {
  Node c{3, "203.0.113.3:3003"};
  meshsock_apply_netmap(*a.ms, {b.record({b.address()}), c.record({c.address()})});
  const wg::TimePoint now = at(10s);
  a.peer(b).direct = DirectPath{now, b.address(), 1ms};
  // A burst would put Pings to c into the same socket and spoil the comparison of direct sends
  // below.
  a.peer(c).last_ping_burst = now;  // no direct path, no burst due
  // In no netmap at all; its datagram is still queued for the relay under this key.
  const wg::Key32 stranger = key_from(9);
  std::vector<std::pair<wg::Key32, Bytes>> items = {
      {b.node_public, Bytes{1}}, {c.node_public, Bytes{2}}, {b.node_public, Bytes{3}},
      {stranger, Bytes{4}},      {b.node_public, Bytes{5}}, {b.node_public, Bytes{6}}};
  // The socket refuses one send (a full buffer): that datagram alone is lost.
  a.socket->refuse_next = 1;
  a.socket->batches.clear();
  send_batch_to_peers(*a.ms, items, now);
  std::vector<Bytes> direct;
  for (auto& s : a.take_sent()) {
    EXPECT_EQ(s.to, b.address());
    direct.push_back(s.bytes);
  }
  EXPECT_EQ(direct, (std::vector<Bytes>{{3}, {5}, {6}}));
  // b's datagrams 1, 3, 5 and 6 are offered as one batch of 4. The first is refused and skipped,
  // and the remaining 3 are offered again, not sent one at a time.
  EXPECT_EQ(a.socket->batches, (std::vector<std::size_t>{4, 3}));
  std::vector<std::pair<wg::Key32, Bytes>> relayed;
  for (auto& r : a.take_relay()) relayed.emplace_back(r.node_key, r.datagram);
  // Relay items keep the order they had among the input, and the refused datagram 1 is not among
  // them: a full socket buffer does not divert to the relay.
  EXPECT_EQ(relayed, (std::vector<std::pair<wg::Key32, Bytes>>{{c.node_public, {2}}, {stranger, {4}}}));
  EXPECT_EQ(a.ms->direct_sent.load(), 3u);
}

TEST_F(Paths, NoEndpointsStillCallMeMaybe) {
  meshsock_apply_netmap(*a.ms, {b.record()});
  // Makes sure no address is left to ping, so the burst consists of the CallMeMaybe alone.
  a.peer(b).endpoints.clear();
  meshsock_set_endpoints(*a.ms, {a.address()});
  send_to_peer(*a.ms, b.node_public, Bytes{9}, at(0s));
  EXPECT_TRUE(a.take_sent().empty());
  auto relayed = a.take_relay();
  ASSERT_EQ(relayed.size(), 2u);
  auto cmm = open_disco(b, relayed[0].datagram);
  ASSERT_TRUE(cmm);
  // Type byte and a second header byte, then one endpoint of 18 bytes: 16 for the address and 2
  // for the port.
  EXPECT_EQ(cmm->size(), 2u + 18u);
  EXPECT_EQ(relayed[1].datagram, Bytes{9});
}

// A heartbeat Ping needs three things together: the last Pong at least 3 s old, something sent to
// the peer less than 45 s ago, and no heartbeat within the last 3 s. The rows sit on both sides of
// these limits.
TEST_F(Paths, HeartbeatTable) {
  struct Row {
    const char* name;
    std::chrono::nanoseconds pong_age, send_age;
    std::optional<std::chrono::nanoseconds> heartbeat_age;
    bool pinged;
  } rows[] = {
      {"pong 3 s old, active", 3s, 1s, std::nullopt, true},
      {"pong 2.9 s old", 2900ms, 1s, std::nullopt, false},
      {"idle 44.9 s", 3s, 44900ms, std::nullopt, true},
      {"idle 45 s", 3s, 45s, std::nullopt, false},
      {"heartbeat 2.9 s ago", 4s, 1s, 2900ms, false},
      {"heartbeat 3 s ago", 4s, 1s, 3s, true},
      {"pong stamped ahead", -1s, 1s, std::nullopt, false},
  };
  const wg::TimePoint now = at(100s);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto& p = a.peer(b);
    p.direct = DirectPath{now - r.pong_age, b.address(), 30ms};
    p.last_send = now - r.send_age;
    // Cleared first because the rows share one peer, and a heartbeat sent in one row would hold
    // back the next.
    p.last_heartbeat_ping.reset();
    if (r.heartbeat_age) p.last_heartbeat_ping = now - *r.heartbeat_age;
    meshsock_heartbeat(*a.ms, now);
    auto sent = a.take_sent();
    EXPECT_EQ(sent.size(), r.pinged ? 1u : 0u);
    if (r.pinged) {
      EXPECT_EQ(sent[0].to, b.address());
      EXPECT_EQ(type_of(b, sent[0].bytes), kDiscoPing);
    }
  }
}

TEST_F(Paths, PingPongConfirmsAndLogsOnce) {
  base::log::Capture log("pemvo_wg::meshsock=info");
  confirm(at(0s), at(30ms));
  auto path = meshsock_peer_path(*a.ms, b.node_public, at(1s));
  ASSERT_TRUE(path);
  EXPECT_EQ(path->endpoint, b.address());
  EXPECT_EQ(path->rtt, 30ms);
  // The stamp is the arrival of the Pong, not the sending of the Ping; freshness counts from here.
  EXPECT_EQ(a.peer(b).direct->last_pong, at(30ms));
  EXPECT_TRUE(log.contains("直連打通 peer=" + wg::key_prefix_hex(std::span(b.node_public).first(4)) +
                           " addr=198.51.100.2:2002 rtt_ms=30"))
      << log.text();
  // b learned a's address from the authenticated Ping and pinged back.
  EXPECT_EQ(b.ms->peer_by_endpoint.at(a.address()), a.node_public);
  // Re-confirming within 6.5 s logs nothing; after a gap it logs again.
  confirm(at(3s), at(3s + 30ms));
  // The second Pong comes at 3.03 s, 3 s after the first, so the path never lapsed.
  EXPECT_EQ(log.lines().size(), 1u);
  confirm(at(10s), at(10s + 30ms));
  // From the Pong at 3.03 s to the one at 10.03 s is 7 s, past the 6.5 s limit, so this counts as
  // a new direct path.
  EXPECT_EQ(log.lines().size(), 2u);
  // A stale path answers absent.
  EXPECT_FALSE(meshsock_peer_path(*a.ms, b.node_public, at(10s + 30ms + 6500ms)));
}

// While the current path is fresh, another endpoint must be strictly faster to replace it, which
// keeps equal paths from flapping.
TEST_F(Paths, RttDecidesBetweenFreshPaths) {
  const SocketAddress other = addr("198.51.100.2:3003");
  confirm(at(0s), at(30ms));
  confirm(at(1s), at(1s + 30ms), other);
  EXPECT_EQ(a.peer(b).direct->best_endpoint, b.address()) << "30 ms does not beat 30 ms";
  confirm(at(2s), at(2s + 29ms), other);
  EXPECT_EQ(a.peer(b).direct->best_endpoint, other) << "29 ms does";
  // Once the current path is 6.5 s old any accepted Pong switches it.
  confirm(at(8500ms + 29ms), at(8500ms + 29ms + 100ms));
  // The last Pong came at 2.029 s and this one at 8.629 s, 6.6 s later. The old path has lapsed,
  // so 100 ms wins although 29 ms was faster.
  EXPECT_EQ(a.peer(b).direct->best_endpoint, b.address());
}

TEST_F(Paths, DiscoKeyChangeAndRemovalFromTheMap) {
  confirm(at(0s), at(30ms));
  // Only its disco key is used, as the new key b announces; the node itself takes no part.
  Node b2{3, "198.51.100.2:2002"};
  auto changed = b.record({b.address()});
  changed.disco_key.bytes = derp::public_key_of(b2.disco_private);
  meshsock_apply_netmap(*a.ms, {changed});
  send_to_peer(*a.ms, b.node_public, Bytes{1}, at(1s));
  // Exactly one item, the datagram: a has no local endpoints set, so the burst adds no
  // CallMeMaybe.
  EXPECT_EQ(a.take_relay().size(), 1u) << "the path must be confirmed again";
  // The earlier disco key still names b while b is in the map.
  EXPECT_EQ(a.ms->peers_by_disco.at(derp::public_key_of(b.disco_private)), b.node_public);

  // Gone from the map: neither key nor learned address identifies it.
  control::Node zero_disco = b.record();
  zero_disco.disco_key = {};
  meshsock_apply_netmap(*a.ms, {zero_disco});
  EXPECT_TRUE(a.ms->peers.empty());
  // Both of b's disco keys, the earlier and the changed one, leave together with the peer.
  EXPECT_TRUE(a.ms->peers_by_disco.empty());
  EXPECT_TRUE(a.ms->peer_by_endpoint.empty());
}

TEST_F(Paths, DiscoMessages) {
  // A plaintext sealed by b for a, delivered over UDP from b's address.
  auto from_b = [&](const Bytes& plain) { return *seal_disco_message(*b.ms, a.node_public, plain); };
  const TxId tx{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // A Ping is the type, a zero byte and the 12-byte transaction: 14 bytes, the shortest that gets
  // an answer.
  Bytes ping14 = {kDiscoPing, 0};
  ping14.insert(ping14.end(), tx.begin(), tx.end());

  {
    SCOPED_TRACE("79 bytes with the magic through the relay go to WireGuard; 80 are disco");
    Bytes m = from_b({7, 0});
    // 62 bytes before the box, 2 of plaintext and the 16-byte tag the box adds.
    ASSERT_EQ(m.size(), 80u);
    handle_derp_packet(*a.ms, b.node_public, m, at(0s));
    handle_derp_packet(*a.ms, b.node_public, std::span(m).first(79), at(0s));
    ASSERT_EQ(a.wg.size(), 1u);
    EXPECT_EQ(a.wg[0].second.size(), 79u);
    // The counter covers whatever comes from the relay, the disco message included, though only
    // one of the two reached WireGuard.
    EXPECT_EQ(a.ms->relay_received.load(), 2u);
  }
  {
    SCOPED_TRACE("a 13-byte Ping is ignored, a 14-byte one answered");
    handle_udp_datagram(*a.ms, from_b(Bytes(ping14.begin(), ping14.end() - 1)), b.address(), at(0s));
    EXPECT_TRUE(a.take_sent().empty());
    handle_udp_datagram(*a.ms, from_b(ping14), b.address(), at(0s));
    auto sent = a.take_sent();
    ASSERT_EQ(sent.size(), 2u);  // Pong, then a Ping back
    auto pong = open_disco(b, sent[0].bytes);
    ASSERT_TRUE(pong);
    EXPECT_EQ((*pong)[0], kDiscoPong);
    EXPECT_TRUE(std::equal(tx.begin(), tx.end(), pong->begin() + 2));
    // After the type, a zero byte and the transaction (2 + 12 = 14) a Pong carries the address the
    // Ping was seen coming from, so the sender learns how it looks from outside.
    EXPECT_EQ(endpoint_from_wire(std::span(*pong).subspan(14).first<18>()), b.address());
    EXPECT_EQ(type_of(b, sent[1].bytes), kDiscoPing);
  }
  {
    SCOPED_TRACE("a Ping from the fresh best endpoint gets no Ping back");
    // Set by hand: the Pings above got no Pong back to a, so no path is confirmed yet.
    a.peer(b).direct = DirectPath{at(0s), b.address(), 1ms};
    handle_udp_datagram(*a.ms, from_b(ping14), b.address(), at(1s));
    EXPECT_EQ(a.take_sent().size(), 1u);
  }
  {
    SCOPED_TRACE("a Ping through the relay is answered through the relay and teaches nothing");
    // Copied before the call, so that the comparison below is with the earlier state.
    const auto endpoints = a.peer(b).endpoints;
    const auto sources = a.ms->peer_by_endpoint.size();
    handle_derp_packet(*a.ms, b.node_public, from_b(ping14), at(1s));
    EXPECT_TRUE(a.take_sent().empty());
    auto relayed = a.take_relay();
    ASSERT_EQ(relayed.size(), 1u);
    auto pong = open_disco(b, relayed[0].datagram);
    ASSERT_TRUE(pong);
    // A relayed Ping has no UDP source address, so the endpoint field is 18 zero bytes.
    EXPECT_EQ(Bytes(pong->begin() + 14, pong->end()), Bytes(18, 0));
    EXPECT_EQ(a.peer(b).endpoints, endpoints);
    EXPECT_EQ(a.ms->peer_by_endpoint.size(), sources);
  }
  {
    SCOPED_TRACE("through the relay from a node that does not own the disco key: ignored");
    // The box itself opens, but the relay names a different node as the sender than the owner of
    // the disco key.
    handle_derp_packet(*a.ms, key_from(77), from_b(ping14), at(1s));
    EXPECT_TRUE(a.take_relay().empty());
  }
  {
    SCOPED_TRACE("a CallMeMaybe body of 37 bytes lists two endpoints");
    const auto e1 = endpoint_to_wire(addr("10.0.0.1:41577"));
    const auto e2 = endpoint_to_wire(addr("[2001:db8::5]:7"));
    Bytes cmm = {kDiscoCallMeMaybe, 0};
    cmm.insert(cmm.end(), e1.begin(), e1.end());
    cmm.insert(cmm.end(), e2.begin(), e2.end());
    cmm.push_back(0xEE);
    handle_derp_packet(*a.ms, b.node_public, from_b(cmm), at(1s));
    auto sent = a.take_sent();
    // The body is 18 + 18 + 1 = 37 bytes. The odd byte at the end is dropped and does not spoil
    // the two whole entries before it.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].to, addr("10.0.0.1:41577"));
    EXPECT_EQ(sent[1].to, addr("[2001:db8::5]:7"));
  }
  {
    SCOPED_TRACE("a key the map never announced logs and changes nothing");
    base::log::Capture log("pemvo_wg::meshsock=debug");
    Node stranger{9, "203.0.113.7:7"};
    // The stranger needs a's disco key to seal for it. a gets no such update, so the message opens
    // but its sender is unknown.
    meshsock_apply_netmap(*stranger.ms, {a.record()});
    handle_udp_datagram(*a.ms, *seal_disco_message(*stranger.ms, a.node_public, ping14), stranger.address(), at(1s));
    EXPECT_TRUE(log.contains("不認得的 disco 金鑰（netmap 還沒更新？）")) << log.text();
    EXPECT_TRUE(a.take_sent().empty());
  }
}

TEST(EndpointWire, Ipv4MappedForm) {
  // Ten zero bytes and two of 0xFF mark an IPv4 address, which follows in 4 bytes. The port is
  // big-endian: 0xA2 * 256 + 0x69 = 41472 + 105 = 41577.
  const Bytes wire = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0x0A, 0, 0, 1, 0xA2, 0x69};
  const auto e = endpoint_from_wire(std::span<const std::uint8_t, 18>(wire.data(), 18));
  EXPECT_EQ(base::format_socket_address(e), "10.0.0.1:41577");
  const auto back = endpoint_to_wire(e);
  EXPECT_EQ(Bytes(back.begin(), back.end()), wire);
}

TEST_F(Paths, PongAcceptance) {
  // Each row: a sends a Ping at 0 s; what happens before its Pong comes back.
  struct Row {
    const char* name;
    // An empty function means nothing happens in between; it is tested before the call.
    std::function<void(Paths&)> before;
    std::chrono::nanoseconds back;
    bool via_relay;
    std::optional<SocketAddress> from;
    bool accepted;
  } rows[] = {
      {"late, not swept: accepted with its long RTT", nullptr, 9s, false, std::nullopt, true},
      {"swept by a later Ping 5 s on",
       [](Paths& p) { send_disco_ping(*p.a.ms, p.b.node_public, addr("198.51.100.9:9"), p.at(5s)); }, 5100ms, false,
       std::nullopt, false},
      {"through the relay", nullptr, 30ms, true, std::nullopt, false},
      {"from another address", nullptr, 30ms, false, addr("198.51.100.2:9999"), false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    a.peer(b).direct.reset();
    // Without this, Pings left from an earlier row could still be waiting for an answer.
    a.ms->pending_pings.clear();
    send_disco_ping(*a.ms, b.node_public, b.address(), at(0s));
    carry(a, b, at(0s));
    Bytes pong;
    for (auto& s : b.take_sent())
      if (type_of(a, s.bytes) == kDiscoPong) pong = s.bytes;
    ASSERT_FALSE(pong.empty());
    if (r.before) r.before(*this);
    // Drops what `before` sent, such as the Ping that sweeps the first one.
    a.take_sent();
    if (r.via_relay) {
      handle_derp_packet(*a.ms, b.node_public, pong, at(r.back));
    } else {
      handle_udp_datagram(*a.ms, pong, r.from.value_or(b.address()), at(r.back));
    }
    EXPECT_EQ(a.peer(b).direct.has_value(), r.accepted);
    if (r.accepted) {
      // The Ping left at 0 s, so the arrival time is the RTT itself, 9 s in the late row.
      EXPECT_EQ(a.peer(b).direct->rtt, r.back);
    }
    // Whatever happened, the Ping is spent: the same Pong again does nothing.
    a.peer(b).direct.reset();
    // Delivered over UDP from the pinged address, so neither route nor source is a reason to
    // refuse it. Even a Pong that was turned down has used up the pending entry.
    handle_udp_datagram(*a.ms, pong, b.address(), at(r.back + 1ms));
    EXPECT_FALSE(a.peer(b).direct.has_value());
  }
}

TEST_F(Paths, UdpIntake) {
  base::log::Capture log("pemvo_wg::meshsock=trace");
  const SocketAddress known = b.address();
  // Entered by hand, so that plain datagrams from this address count as b's without any disco
  // exchange.
  a.ms->peer_by_endpoint[known] = b.node_public;
  const stun::TransactionId tx{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  Bytes stun_header(stun::kHeaderSize, 0);
  {
    const auto req = stun::binding_request(tx);
    // Taking the request gives the header a valid cookie and the waiter's transaction id. The copy
    // needs the request to be no longer than a header.
    std::copy(req.begin(), req.end(), stun_header.begin());
    // Type 0x0101 is a Binding success response; the request it was copied from has 0x0001.
    stun_header[0] = 0x01;
    stun_header[1] = 0x01;
  }
  Bytes bad_cookie = stun_header;
  // The cookie begins at byte 4. With it changed the datagram is no longer STUN and is handled as
  // WireGuard data.
  bad_cookie[4] ^= 0xFF;
  Bytes disco79(79, 0);
  std::copy(kDiscoMagic.begin(), kDiscoMagic.end(), disco79.begin());
  struct Row {
    const char* name;
    Bytes datagram;
    SocketAddress from;
    bool to_wireguard;
  } rows[] = {
      {"19 bytes from a known endpoint", Bytes(19, 1), known, true},
      {"a Binding answer with another cookie", bad_cookie, known, true},
      {"a STUN answer nobody waits for", stun_header, known, false},
      {"79 disco-looking bytes", disco79, known, true},
      {"WireGuard from an address no disco taught", Bytes(32, 4), addr("198.51.100.2:1"), false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    a.wg.clear();
    handle_udp_datagram(*a.ms, r.datagram, r.from, at(0s));
    EXPECT_EQ(a.wg.size(), r.to_wireguard ? 1u : 0u);
  }
  EXPECT_TRUE(log.contains("不認得來源的 UDP 封包 from=198.51.100.2:1")) << log.text();
  // Only the three rows that reached WireGuard count; the STUN answer and the datagram from an
  // unknown address do not.
  EXPECT_EQ(a.ms->direct_received.load(), 3u);

  // A waiter: a header-only answer releases its slot without a value.
  base::Runtime rt;
  auto [slot, waiting] = base::oneshot<SocketAddress>();
  stun_waiter_insert(*a.ms, tx, std::move(slot));
  // The source is no peer endpoint. A waiter is found by the transaction id alone.
  handle_udp_datagram(*a.ms, stun_header, addr("203.0.113.1:3478"), at(0s));
  // The answer has no attributes and so no address to give. The receive still ends, with nothing,
  // rather than leaving the caller waiting for its timeout.
  EXPECT_FALSE(rt.block_on(waiting.receive()).has_value());
  EXPECT_TRUE(a.ms->stun_waiters.empty());
}

// What an authenticated peer can make a node remember or ping.
TEST_F(Paths, LimitsOnWhatPeersTeach) {
  auto cmm_of = [](std::size_t n, std::uint32_t base_port) {
    Bytes p = {kDiscoCallMeMaybe, 0};
    for (std::size_t i = 0; i < n; ++i) {
      const auto w = endpoint_to_wire({base::IpAddress::v4(198, 18, static_cast<std::uint8_t>(i >> 8),
                                                           static_cast<std::uint8_t>(i)),
                                       static_cast<std::uint16_t>(base_port + i)});
      p.insert(p.end(), w.begin(), w.end());
    }
    return p;
  };
  auto from_b = [&](const Bytes& plain) { return *seal_disco_message(*b.ms, a.node_public, plain); };
  // Holds only while b's map record has one endpoint; the size is unsigned, so an empty list would
  // wrap round.
  auto learned = [&] { return a.peer(b).endpoints.size() - 1; };  // beyond b's one map endpoint

  {
    SCOPED_TRACE("40 CallMeMaybe entries give 32");
    handle_derp_packet(*a.ms, b.node_public, from_b(cmm_of(40, 1000)), at(0s));
    // Two separate limits: one message causes at most 32 Pings, while fewer of its endpoints are
    // remembered.
    EXPECT_EQ(a.take_sent().size(), 32u);
    EXPECT_EQ(learned(), kMaxLearnedEndpoints);
  }
  {
    SCOPED_TRACE("the 17th learned endpoint evicts the oldest learned one, never the best or a map one");
    auto& p = a.peer(b);
    // These are copies, since the next message changes the list they are taken from.
    const SocketAddress oldest = p.learned_endpoints.front();
    const SocketAddress second = p.learned_endpoints[1];
    // Making the oldest learned endpoint the best one protects it, so the eviction must fall on
    // the second oldest.
    p.direct = DirectPath{at(0s), oldest, 1ms};
    handle_derp_packet(*a.ms, b.node_public, from_b(cmm_of(1, 5000)), at(0s));
    EXPECT_EQ(learned(), kMaxLearnedEndpoints);
    EXPECT_NE(std::find(p.endpoints.begin(), p.endpoints.end(), oldest), p.endpoints.end());
    EXPECT_EQ(std::find(p.endpoints.begin(), p.endpoints.end(), second), p.endpoints.end());
    EXPECT_EQ(p.endpoints.front(), b.address());
    EXPECT_EQ(p.endpoints.back().port, 5000);
  }
  {
    SCOPED_TRACE("multicast, broadcast, unspecified and port 0 are skipped");
    // The message in the block before caused a Ping, which must not be counted here.
    a.take_sent();
    Bytes p = {kDiscoCallMeMaybe, 0};
    for (const char* text : {"224.0.0.1:5", "255.255.255.255:5", "0.0.0.0:5", "[ff02::1]:5", "[::]:5", "198.18.9.9:0"}) {
      const auto w = endpoint_to_wire(addr(text));
      p.insert(p.end(), w.begin(), w.end());
    }
    handle_derp_packet(*a.ms, b.node_public, from_b(p), at(0s));
    EXPECT_TRUE(a.take_sent().empty());
  }
  {
    SCOPED_TRACE("Pings from many sources: at most 16 learned peer_by_endpoint entries; the best one stays");
    const TxId tx{};
    Bytes ping = {kDiscoPing, 0};
    ping.insert(ping.end(), tx.begin(), tx.end());
    const SocketAddress best = addr("198.51.100.50:50");
    handle_udp_datagram(*a.ms, from_b(ping), best, at(0s));
    // `best` is now the oldest learned source and the one in use. The 100 sources that follow
    // would push it out if age alone decided.
    a.peer(b).direct = DirectPath{at(0s), best, 1ms};
    for (std::uint16_t port = 1; port <= 100; ++port)
      handle_udp_datagram(*a.ms, from_b(ping), {base::IpAddress::v4(198, 51, 100, 60), port}, at(0s));
    EXPECT_EQ(a.ms->peer_by_endpoint.size(), kMaxLearnedSources);
    EXPECT_EQ(a.ms->peer_by_endpoint.count(best), 1u);
    EXPECT_LE(learned(), kMaxLearnedEndpoints);
  }
  {
    SCOPED_TRACE("a peer whose disco key is of low order gets no box: no Ping, no pending entry");
    auto low = b.record({b.address()});
    low.disco_key.bytes = wg::Key32{};
    // Read as a little-endian number the key is 1, a low-order point of Curve25519. The shared
    // secret would then not depend on the private key, so sealing is refused.
    low.disco_key.bytes[0] = 1;
    meshsock_apply_netmap(*a.ms, {low});
    a.take_sent();
    a.ms->pending_pings.clear();
    send_disco_ping(*a.ms, b.node_public, b.address(), at(0s));
    EXPECT_TRUE(a.take_sent().empty());
    // An entry without a Ping on the wire could never be answered, so none may be left behind.
    EXPECT_TRUE(a.ms->pending_pings.empty());
  }
}

TEST_F(Paths, UdpSendFailureDropsWithoutFallback) {
  a.peer(b).direct = DirectPath{at(0s), b.address(), 1ms};
  a.socket->fail = true;
  // The Pong is 1 s old, so the path is fresh and the direct route is chosen before the send
  // fails.
  send_to_peer(*a.ms, b.node_public, Bytes{1}, at(1s));
  EXPECT_TRUE(a.take_relay().empty());
  // Counts datagrams the socket accepted, not attempts.
  EXPECT_EQ(a.ms->direct_sent.load(), 0u);
}

}  // namespace
}  // namespace pemvo::meshsock
