// Two routers joined through their outbound offers, on a fake clock.
#include "wg/router.h"
#include "wg/router_channels.h"

#include <gtest/gtest.h>

#include <deque>

#include <fmt/format.h>

#include "base/log.h"
#include "wg/packet.h"

namespace pemvo::wg {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Every byte is the seed, which makes keys easy to recognise in a log: secret(0xAB) starts with
// abababab.
Key32 secret(std::uint8_t seed) {
  Key32 k{};
  k.fill(seed);
  return k;
}

const IpAddr kA = IpAddr::v4(100, 64, 0, 1);
const IpAddr kB = IpAddr::v4(100, 64, 0, 2);

// The packet is padded with zeros to at least 40 bytes, so a short body still leaves room for a
// whole TCP header. The total length is filled in but the header checksum stays zero.
Bytes ip4(std::uint8_t proto, const IpAddr& src, const IpAddr& dst, std::initializer_list<std::uint8_t> body) {
  Bytes p(20, 0);
  p[0] = 0x45;
  p[8] = 64;
  p[9] = proto;
  std::copy_n(src.octets.begin(), 4, p.begin() + 12);
  std::copy_n(dst.octets.begin(), 4, p.begin() + 16);
  p.resize(std::max<std::size_t>(20 + body.size(), 40), 0);
  std::copy(body.begin(), body.end(), p.begin() + 20);
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  return p;
}

// Only the two ports are set, high byte first; the rest of the TCP header, flags included, stays
// zero.
Bytes tcp(const IpAddr& src, const IpAddr& dst, std::uint16_t sport, std::uint16_t dport) {
  return ip4(kProtoTcp, src, dst,
             {static_cast<std::uint8_t>(sport >> 8), static_cast<std::uint8_t>(sport),
              static_cast<std::uint8_t>(dport >> 8), static_cast<std::uint8_t>(dport)});
}

// One end of the simulated network. out holds the datagrams its router wants sent, each with the
// key of the peer it is for, and in holds the decrypted packets its router let through.
struct Node {
  Key32 key;
  Key32 pub;
  IpAddr addr;
  std::shared_ptr<WgRouter> router;
  std::deque<std::pair<Key32, Bytes>> out;
  std::vector<Bytes> in;
};

// Nothing crosses between the nodes until a test moves it: a router's callbacks only append to its
// node's queues, and pump carries the datagrams over. Time stands still unless a test advances the
// clock.
class Routers : public ::testing::Test {
 protected:
  // Both routers work with this clock and this random source, so they are declared before the
  // nodes and destroyed after them.
  base::FakeClock clock;
  base::FakeRandom random{7};
  Node a{secret(1), {}, kA, nullptr, {}, {}};
  Node b{secret(2), {}, kB, nullptr, {}, {}};

  void SetUp() override {
    for (Node* n : {&a, &b}) {
      n->pub = ts2021::x25519_public(n->key);
      // The callbacks hold a pointer to the node, so a and b must stay where they are for as long
      // as their routers live.
      n->router = router_new(
          n->key,
          [n](const Key32& k, Bytes d) {
            n->out.emplace_back(k, std::move(d));
            return true;
          },
          [this, n](const Key32& from, Bytes p) {
            // Every accepted packet is named as the other node's.
            EXPECT_EQ(from, (n == &a ? b : a).pub);
            n->in.push_back(std::move(p));
            return true;
          },
          clock, random);
    }
    apply(a, b, {"100.64.0.0/24"}, {});
    apply(b, a, {"100.64.0.1/32"}, {});
  }

  static control::Node map_node(const Node& n, std::string name, std::vector<std::string> allowed,
                                bool expired = false) {
    control::Node c;
    c.name = std::move(name);
    c.key.bytes = n.pub;
    c.addresses = {to_string(n.addr) + "/32"};
    c.allowed_ips = std::move(allowed);
    c.expired = expired;
    return c;
  }

  // Applies a map with this one peer, replacing the previous list of peers. Leaving rules empty as
  // an optional keeps the rules in force, whereas an empty vector replaces them with none.
  void apply(Node& self, const Node& peer, std::vector<std::string> allowed,
             std::optional<std::vector<control::FilterRule>> rules) {
    control::MapResponse m;
    m.node = map_node(self, "self", {});
    m.peers.push_back(map_node(peer, "peer-" + to_string(peer.addr), std::move(allowed)));
    m.packet_filter = std::move(rules);
    router_apply_netmap(*self.router, m);
  }

  Node& other(Node& n) { return &n == &a ? b : a; }

  // Delivers every queued datagram, back and forth, until both are quiet.
  void pump() {
    // Handling a datagram can queue an answer on the other side, as when an initiation brings a
    // response and the response releases the waiting data. The outer loop therefore repeats until
    // both queues are empty.
    while (!a.out.empty() || !b.out.empty()) {
      for (Node* n : {&a, &b}) {
        while (!n->out.empty()) {
          auto [to, d] = std::move(n->out.front());
          n->out.pop_front();
          ASSERT_EQ(to, other(*n).pub);
          handle_wg_inbound(*other(*n).router, n->pub, n->pub, d);
        }
      }
    }
  }

  // Sends from A to B and reports whether B let it in.
  bool a_to_b(const Bytes& packet) {
    // Clearing first ties the result to this packet. Anything delivered to A on the way stays in
    // a.in.
    b.in.clear();
    EXPECT_TRUE(send_outbound_packet(*a.router, packet).ok());
    pump();
    return !b.in.empty();
  }

  // Sets up a session so that later packets cross as single datagrams. The echo is only there to
  // start the handshake; whether B's rules admit it does not matter, and both in queues are
  // cleared afterwards.
  void connect() {
    ASSERT_TRUE(send_outbound_packet(*a.router, build_icmp_echo(kA, kB, 1, 1, {})).ok());
    pump();
    ASSERT_TRUE(router_peer_stats(*a.router)[0].last_handshake_age);
    a.in.clear();
    b.in.clear();
  }
};

TEST_F(Routers, OutboundErrors) {
  struct Case {
    Bytes packet;
    std::string error;
  };
  // The messages say "not an IP packet" and "in no node's range". They are compared in full, so a
  // change of wording in the router must be made here too.
  const Case cases[] = {
      {{}, "不是 IP 封包"},
      {Bytes(40, 0x50), "不是 IP 封包"},
      {tcp(kA, IpAddr::v4(10, 9, 9, 9), 1, 2), "10.9.9.9 不在任何節點的範圍裡"},
  };
  for (const auto& c : cases) {
    auto st = send_outbound_packet(*a.router, c.packet);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.error);
  }
  EXPECT_TRUE(a.out.empty());
  // A packet that cannot be routed must not open a flow, or answers to it would be let in without
  // asking the rules.
  EXPECT_TRUE(a.router->flows.empty());
}

TEST_F(Routers, LongestPrefixWinsAndUnusablePeersAreLeftOut) {
  Node c{secret(3), ts2021::x25519_public(secret(3)), IpAddr::v4(100, 64, 0, 3), nullptr, {}, {}};
  control::MapResponse m;
  m.peers.push_back(map_node(b, "wide", {"100.64.0.0/24"}));
  m.peers.push_back(map_node(c, "narrow", {"100.64.0.2/32", "10.0.0.0/8"}));
  const auto stranger = [](std::uint8_t seed) {
    return Node{secret(seed), ts2021::x25519_public(secret(seed)), IpAddr::v4(100, 64, 0, seed), nullptr, {}, {}};
  };
  m.peers.push_back(map_node(stranger(5), "bare", {"100.64.0.5"}));
  m.peers.push_back(map_node(stranger(6), "old", {"100.64.0.6/32"}, true));
  Node zero = stranger(7);
  zero.pub = Key32{};
  m.peers.push_back(map_node(zero, "zero", {"100.64.0.7/32"}));
  router_apply_netmap(*a.router, m);
  // Five peers were offered. The expired one and the one with an all-zero key are left out; "bare"
  // stays, but its address without a length is no prefix and routes nothing.
  EXPECT_EQ(a.router->peers.size(), 3u);
  EXPECT_EQ(router_peer_for(*a.router, IpAddr::v4(100, 64, 0, 2))->first, c.pub);
  EXPECT_EQ(router_peer_for(*a.router, IpAddr::v4(100, 64, 0, 3))->first, b.pub);
  EXPECT_EQ(router_peer_for(*a.router, IpAddr::v4(100, 64, 0, 5))->first, b.pub);  // not the bare one
  EXPECT_EQ(router_peer_for(*a.router, IpAddr::v4(100, 64, 0, 6))->first, b.pub);
  EXPECT_FALSE(router_has_peer_for(*a.router, IpAddr::v4(100, 65, 0, 1)));
  EXPECT_EQ(router_peer_stats(*a.router).size(), 3u);
}

TEST_F(Routers, TunnelKeptOnlyForTheSamePrefixesInTheSameOrder) {
  auto tunnel_of = [&] { return router_peer_for(*a.router, kB)->second; };
  control::MapResponse m;
  m.peers.push_back(map_node(b, "first", {"100.64.0.0/24", "fd7a::/48"}));
  router_apply_netmap(*a.router, m);
  const auto t1 = tunnel_of();
  m.peers[0].name = "renamed";
  router_apply_netmap(*a.router, m);
  EXPECT_EQ(tunnel_of(), t1);
  // A kept tunnel is not touched at all, so it goes on using the name it was created with. The new
  // name appears only when the swapped prefixes force a new tunnel.
  EXPECT_EQ(tunnel_of()->peer_name, "first");
  std::swap(m.peers[0].allowed_ips[0], m.peers[0].allowed_ips[1]);
  router_apply_netmap(*a.router, m);
  EXPECT_NE(tunnel_of(), t1);
  EXPECT_EQ(tunnel_of()->peer_name, "renamed");
}

// The second map has no rules and leaves the open rule working. The third has an empty list, which
// takes it away, so the same kind of packet is refused.
TEST_F(Routers, RulesReplacedOnlyWhenTheMapCarriesThem) {
  apply(b, a, {"100.64.0.1/32"}, std::vector<control::FilterRule>{{{"*"}, {{"*", {0, 65535}}}, {}}});
  connect();
  EXPECT_TRUE(a_to_b(tcp(kA, kB, 1000, 80)));
  apply(b, a, {"100.64.0.1/32"}, std::nullopt);
  EXPECT_TRUE(a_to_b(tcp(kA, kB, 1000, 81)));
  apply(b, a, {"100.64.0.1/32"}, std::vector<control::FilterRule>{});
  EXPECT_FALSE(a_to_b(tcp(kA, kB, 1000, 82)));
}

TEST_F(Routers, FlowRecording) {
  const auto key_of = [](const Bytes& p) {
    auto i = parse_packet_info(p);
    return FlowKey{i->src_port, i->src, i->dst, i->protocol, i->dst_port};
  };
  const Bytes request = build_icmp_echo(kA, kB, 77, 1, {});
  // B's request turned around gives a reply from A to B. Sending it opens no flow, which is why
  // three packets leave only two entries.
  const Bytes reply = *build_icmp_echo_reply(build_icmp_echo(kB, kA, 78, 1, {}));
  const Bytes conn = tcp(kA, kB, 5000, 22);
  ASSERT_TRUE(send_outbound_packet(*a.router, request).ok());
  ASSERT_TRUE(send_outbound_packet(*a.router, reply).ok());
  ASSERT_TRUE(send_outbound_packet(*a.router, conn).ok());
  auto& flows = a.router->flows;
  EXPECT_EQ(flows.size(), 2u);
  // For ICMP the identifier takes the place of the source port and the type that of the
  // destination port, here 77 and 8 for an echo request.
  EXPECT_TRUE(flows.deadline(FlowKey{77, kA, kB, 1, 8}));
  const TimePoint first = *flows.deadline(key_of(conn));
  clock.advance(30s);
  ASSERT_TRUE(send_outbound_packet(*a.router, conn).ok());
  // Sending on a known flow moves its deadline instead of adding an entry: 30 s later the deadline
  // is 30 s later too.
  EXPECT_EQ(*flows.deadline(key_of(conn)) - first, 30s);
}

// B's router recognises a ping to its own address and answers it without handing it to the node.
// The answer gets into A, which has no rules, because A's own request opened a flow for it.
TEST_F(Routers, OwnPingIsAnsweredByTheNodeAndNotDelivered) {
  apply(b, a, {"100.64.0.1/32"}, std::vector<control::FilterRule>{{{"*"}, {{"*", {0, 0}}}, {}}});
  ASSERT_TRUE(send_outbound_packet(*a.router, build_icmp_echo(kA, kB, 9, 4, Bytes{'x'})).ok());
  pump();
  EXPECT_TRUE(b.in.empty());
  ASSERT_EQ(a.in.size(), 1u);
  auto ids = parse_icmp_echo_reply(a.in[0]);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->identifier, 9);
  EXPECT_EQ(ids->sequence, 4);
  // An echo request to an address that is not B's own is delivered.
  b.in.clear();
  EXPECT_TRUE(a_to_b(build_icmp_echo(kA, IpAddr::v4(100, 64, 0, 9), 9, 5, {})));
}

// A rule is written as source addresses, then destinations with a first and last port, then
// protocol numbers. Each row applies one rule to B and sends it one packet from A.
TEST_F(Routers, RuleTable) {
  struct Case {
    const char* name;
    control::FilterRule rule;
    Bytes packet;
    bool passes;
  };
  const Bytes ssh = tcp(kA, kB, 4000, 22);
  const Bytes telnet = tcp(kA, kB, 4000, 23);
  // Sent to an address that is not B's own, since a ping to B itself would be answered by the
  // router and not show up as delivered.
  const Bytes echo = build_icmp_echo(kA, IpAddr::v4(100, 64, 0, 9), 1, 1, {});
  const Bytes udp = ip4(kProtoUdp, kA, kB, {0, 53, 0, 22});
  const Bytes gre = ip4(47, kA, kB, {});
  const std::vector<control::NetPortRange> any22 = {{"*", {22, 22}}};
  // The rows show that an empty protocol list covers TCP, UDP and ICMP but not GRE, and that port
  // ranges do not apply to ICMP. A range of 30 to 20 therefore holds no TCP port yet lets the echo
  // through. In the row with -5 and 300 the last number is 50, so nothing equals TCP's 6.
  const std::vector<Case> cases = {
      {"* port 22: 22", {{"*"}, any22, {}}, ssh, true},
      {"* port 22: 23", {{"*"}, any22, {}}, telnet, false},
      {"* port 22: icmp ignores ports", {{"*"}, any22, {}}, echo, true},
      {"* port 22: udp 22", {{"*"}, any22, {}}, udp, true},
      {"empty IPProto: gre", {{"*"}, {{"*", {0, 65535}}}, {}}, gre, false},
      {"IPProto 47: gre", {{"*"}, {{"*", {0, 65535}}}, {47}}, gre, true},
      {"IPProto 47: tcp", {{"*"}, {{"*", {0, 65535}}}, {47}}, ssh, false},
      {"IPProto -5 and 300", {{"*"}, {{"*", {0, 65535}}}, {-5, 300, 300 - 256 + 6}}, ssh, false},
      {"bare source address", {{"100.64.0.1"}, any22, {}}, ssh, true},
      {"other bare source", {{"100.64.0.3"}, any22, {}}, ssh, false},
      {"source prefix with host bits", {{"100.64.0.77/24"}, any22, {}}, ssh, true},
      {"host name source", {{"peer.example"}, any22, {}}, ssh, false},
      {"host name destination", {{"*"}, {{"node-b", {0, 65535}}}, {}}, ssh, false},
      {"bare destination address", {{"*"}, {{"100.64.0.2", {22, 22}}}, {}}, ssh, true},
      {"First > Last: tcp", {{"*"}, {{"*", {30, 20}}}, {}}, ssh, false},
      {"First > Last: icmp", {{"*"}, {{"*", {30, 20}}}, {}}, echo, true},
      {"empty SrcIPs", {{}, any22, {}}, ssh, false},
      {"empty DstPorts", {{"*"}, {}, {}}, ssh, false},
      {"v6 prefix never holds v4", {{"::/0"}, any22, {}}, ssh, false},
  };
  connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The prefixes stay the same, so the tunnel and the session from connect survive and only the
    // rules change.
    apply(b, a, {"100.64.0.1/32"}, std::vector<control::FilterRule>{c.rule});
    base::log::Capture log("pemvo_wg=debug");
    EXPECT_EQ(a_to_b(c.packet), c.passes);
    // The text means "blocked by the access policy". It has to appear for a refused packet and
    // stay out of the log for an accepted one.
    EXPECT_EQ(log.contains("被存取政策擋下"), !c.passes) << log.text();
  }
}

TEST_F(Routers, RefusalsAreLogged) {
  connect();
  base::log::Capture log("pemvo_wg=debug");
  // No rules: a new connection is refused with its fields.
  EXPECT_FALSE(a_to_b(tcp(kA, kB, 4000, 22)));
  EXPECT_TRUE(log.contains("被存取政策擋下 peer=peer-100.64.0.1 src=100.64.0.1 dst=100.64.0.2 proto=6 port=22"))
      << log.text();
  // ...except to the PeerAPI port on an own address.
  b.router->peerapi_port = 22;
  EXPECT_TRUE(a_to_b(tcp(kA, kB, 4000, 22)));
  // A source outside A's prefixes is dropped whatever the rules say.
  apply(b, a, {"100.64.0.1/32"}, std::vector<control::FilterRule>{{{"*"}, {{"*", {0, 65535}}}, {}}});
  EXPECT_FALSE(a_to_b(tcp(IpAddr::v4(100, 64, 0, 50), kB, 1, 22)));
  EXPECT_TRUE(log.contains("來源位址不屬於這個 peer，丟掉 peer=peer-100.64.0.1 src=100.64.0.50"));
  // A stranger's datagram: one event, no engine call.
  handle_wg_inbound(*b.router, secret(0xAB), {}, Bytes(148, 1));
  // Only the first four bytes of the key are logged, and the message says the peer is unknown,
  // perhaps because the netmap is not up to date.
  EXPECT_TRUE(log.contains("不認得的 peer 送來封包（netmap 還沒更新？） key=abababab"));
  EXPECT_TRUE(b.out.empty());
  // The size is that of a handshake initiation, but a real one has three zero bytes after the type
  // 1. Here all bytes are 1, so the packet is turned away by its type before any key is used.
  handle_wg_inbound(*b.router, a.pub, {}, Bytes(148, 1));
  EXPECT_TRUE(log.contains("WireGuard 解不開 peer=peer-100.64.0.1 error=WrongPacketType"));
}

TEST_F(Routers, FlowRepliesPassFor120sThenMeetTheRules) {
  connect();
  const Bytes out = tcp(kB, kA, 40000, 443);
  // The reverse of what B sent: addresses and ports change places, and the router has to match
  // that to the recorded flow.
  const Bytes answer = tcp(kA, kB, 443, 40000);
  ASSERT_TRUE(send_outbound_packet(*b.router, out).ok());
  pump();
  clock.advance(119s);
  EXPECT_TRUE(a_to_b(answer));
  EXPECT_FALSE(a_to_b(tcp(kA, kB, 443, 40001)));  // another port: no flow
  clock.advance(1s);
  // At exactly 120 s the flow is over. The answer let in at 119 s did not extend it; only packets
  // B sends do that.
  EXPECT_FALSE(a_to_b(answer));
  // An echo reply with another identifier, and an ICMP error, go to the rules.
  const Bytes ping_out = build_icmp_echo(kB, kA, 55, 1, {});
  ASSERT_TRUE(send_outbound_packet(*b.router, ping_out).ok());
  pump();
  b.in.clear();
  // The identifier 56 does not match the 55 that B sent, so this reply belongs to no flow and B
  // has no rule to admit it.
  EXPECT_FALSE(a_to_b(*build_icmp_echo_reply(build_icmp_echo(kB, kA, 56, 1, {}))));
  Bytes unreachable = *build_icmp_echo_reply(ping_out);
  // Only the type is changed, to 3. Addresses and identifier still match the ping, so the type
  // alone keeps it from passing as a reply.
  unreachable[20] = 3;
  EXPECT_FALSE(a_to_b(unreachable));
}

TEST_F(Routers, ExpiredFlowsLeaveInSmallBatches) {
  // With a session in place each a_to_b brings B exactly one datagram. A handshake would add more
  // and upset the counts below.
  connect();
  auto& r = *b.router;
  const TimePoint now = clock.steady_now();
  {
    // The test changes the table directly, so it takes the lock itself, and the block ends before
    // the router is called again.
    std::lock_guard lock(r.flows_mu);
    r.flows.clear();
    // The last argument is the deadline, and one equal to the current time has already expired.
    // These 1000 entries can go at once, while the one after them has 60 s left.
    for (std::uint16_t i = 0; i < 1000; ++i) r.flows.record(FlowKey{i, kB, kA, 17, 9}, a.pub, now);
    r.flows.record(FlowKey{5000, kB, kA, 17, 9}, a.pub, now + 60s);
  }
  // Each inbound packet and each outbound one removes one batch at most.
  a_to_b(tcp(kA, kB, 1, 2));
  EXPECT_EQ(r.flows.size(), 1001u - FlowLimits{}.purge_batch);
  // The outbound packet adds a flow of its own, so the count is 1002 less two batches. That flow
  // and the one with 60 s left are the two that remain at the end.
  ASSERT_TRUE(send_outbound_packet(r, tcp(kB, kA, 7000, 9)).ok());
  EXPECT_EQ(r.flows.size(), 1002u - 2 * FlowLimits{}.purge_batch);
  for (int i = 0; i < 100; ++i) a_to_b(tcp(kA, kB, 1, 2));
  EXPECT_EQ(r.flows.size(), 2u);  // the two that live on
}

// A peer that makes the node answer it (a reset for every SYN to a closed
// port) fills only its own share of the flow table, oldest first.
TEST(RouterFlows, CappedPerPeerAndInAllOldestFirst) {
  base::FakeClock clock;
  base::FakeRandom random{5};
  // The limits are 100 flows for one peer and 250 for the whole table.
  auto router = router_new(
      secret(1), [](const Key32&, Bytes) { return true; }, [](const Key32&, Bytes) { return true; }, clock, random,
      FlowLimits{100, 250, 64});
  control::MapResponse m;
  for (std::uint8_t i : {2, 3, 4}) {
    control::Node n;
    n.key.bytes = ts2021::x25519_public(secret(i));
    n.allowed_ips = {fmt::format("100.64.0.{}/32", i)};
    m.peers.push_back(n);
  }
  router_apply_netmap(*router, m);
  const Key32 hostile = m.peers[0].key.bytes, honest = m.peers[1].key.bytes, third = m.peers[2].key.bytes;
  const IpAddr hostile_ip = IpAddr::v4(100, 64, 0, 2), honest_ip = IpAddr::v4(100, 64, 0, 3),
               third_ip = IpAddr::v4(100, 64, 0, 4);
  const auto send = [&](const IpAddr& to, std::uint16_t sport, std::uint16_t dport) {
    ASSERT_TRUE(send_outbound_packet(*router, tcp(kA, to, sport, dport)).ok());
    // A step of 1 ms gives each flow its own time and so a clear order of age. The roughly 10,200
    // packets take about 10 s in all, far below the 120 s lifetime, so entries leave only because
    // of the caps.
    clock.advance(1ms);
  };
  const auto has = [&](const IpAddr& to, std::uint16_t sport, std::uint16_t dport) {
    return router->flows.deadline(FlowKey{sport, kA, to, kProtoTcp, dport}).has_value();
  };
  auto& flows = router->flows;
  for (std::uint16_t p = 1; p <= 80; ++p) send(honest_ip, 9000, p);
  for (std::uint16_t p = 1; p <= 10000; ++p) send(hostile_ip, 80, p);
  EXPECT_EQ(flows.size_of(hostile), 100u);
  EXPECT_EQ(flows.size_of(honest), 80u);
  // Of 10,000 ports the newest 100 remain, 9901 to 10000. The other peer's 80 flows are older than
  // all of these and are still there, since a peer over its cap loses only its own.
  EXPECT_TRUE(has(hostile_ip, 80, 9901));
  EXPECT_FALSE(has(hostile_ip, 80, 9900));
  // A flow used again is the newest of its peer: the next one over the cap
  // takes the least recently used instead.
  send(hostile_ip, 80, 9901);
  send(hostile_ip, 80, 10001);
  EXPECT_TRUE(has(hostile_ip, 80, 9901));
  // Sending on 9901 again made 9902 the least recently used, so 9902 gave way to 10001.
  EXPECT_FALSE(has(hostile_ip, 80, 9902));
  EXPECT_EQ(flows.size_of(hostile), 100u);
  // Over the total cap the oldest entries of the whole table go.
  for (std::uint16_t p = 1; p <= 100; ++p) send(third_ip, 7000, p);
  // 80, 100 and 100 flows would make 280, so 30 have to go. The oldest are the first ones to
  // honest_ip, ports 1 to 30, which leaves that peer 50.
  EXPECT_EQ(flows.size(), 250u);
  EXPECT_EQ(flows.size_of(third), 100u);
  EXPECT_EQ(flows.size_of(honest), 50u);
  EXPECT_FALSE(has(honest_ip, 9000, 30));
  EXPECT_TRUE(has(honest_ip, 9000, 31));
}

// A peer with a broad route (an exit node's 0.0.0.0/0) may send from the
// internet's addresses, but never from an address that routes to another
// peer: that would let it pass for that device.
TEST(RouterSources, SourceMustRouteBackToTheSender) {
  base::FakeClock clock;
  base::FakeRandom random{9};
  const IpAddr self_ip = IpAddr::v4(100, 64, 0, 9);
  Node exit{secret(1), ts2021::x25519_public(secret(1)), kA, nullptr, {}, {}};
  // The device never sends and needs no router. It is in the map only so that its address has an
  // owner.
  Node device{secret(3), ts2021::x25519_public(secret(3)), IpAddr::v4(100, 64, 0, 3), nullptr, {}, {}};
  std::vector<Bytes> delivered;
  std::deque<std::pair<Key32, Bytes>> to_exit;
  auto self = router_new(
      secret(2),
      [&](const Key32& k, Bytes d) {
        to_exit.emplace_back(k, std::move(d));
        return true;
      },
      [&](const Key32&, Bytes p) {
        delivered.push_back(std::move(p));
        return true;
      },
      clock, random);
  std::deque<Bytes> from_exit;
  exit.router = router_new(
      exit.key,
      [&](const Key32&, Bytes d) {
        from_exit.push_back(std::move(d));
        return true;
      },
      [](const Key32&, Bytes) { return true; }, clock, random);
  control::MapResponse m;
  control::Node own;
  own.addresses = {"100.64.0.9/32"};
  m.node = own;
  for (const Node* n : {&exit, &device}) {
    control::Node c;
    c.name = n == &exit ? "exit" : "device";
    c.key.bytes = n->pub;
    c.allowed_ips = {to_string(n->addr) + "/32"};
    // The exit node gets its own /32 and everything else. A more specific prefix of another peer
    // still wins over this one.
    if (n == &exit) c.allowed_ips.push_back("0.0.0.0/0");
    m.peers.push_back(c);
  }
  router_apply_netmap(*self, m);
  control::MapResponse em;
  control::Node back;
  back.key.bytes = ts2021::x25519_public(secret(2));
  // The exit's router sends everything to self, whatever addresses the packet carries, so each
  // case below reaches the check under test.
  back.allowed_ips = {"0.0.0.0/0"};
  em.peers.push_back(back);
  router_apply_netmap(*exit.router, em);
  // The map has no rules, so new connections would be refused. Packets to the PeerAPI port on an
  // own address are let in without one, which leaves the source address to decide the cases.
  self->peerapi_port = 5000;

  base::log::Capture log("pemvo_wg=debug");
  // Sends one packet from the exit and carries datagrams both ways until neither side has more.
  // The first call also completes the handshake, which needs the way back.
  const auto sent_by_exit = [&](const Bytes& packet) {
    delivered.clear();
    EXPECT_TRUE(send_outbound_packet(*exit.router, packet).ok());
    while (!from_exit.empty() || !to_exit.empty()) {
      while (!from_exit.empty()) {
        handle_wg_inbound(*self, exit.pub, exit.pub, from_exit.front());
        from_exit.pop_front();
      }
      while (!to_exit.empty()) {
        const Key32 self_pub = ts2021::x25519_public(secret(2));
        handle_wg_inbound(*exit.router, self_pub, self_pub, to_exit.front().second);
        to_exit.pop_front();
      }
    }
    return !delivered.empty();
  };
  struct Case {
    const char* name;
    IpAddr src;
    bool passes;
  };
  const Case cases[] = {
      {"its own address", kA, true},
      {"an internet address behind it", IpAddr::v4(192, 0, 2, 7), true},
      {"another device's mesh address", device.addr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sent_by_exit(tcp(c.src, self_ip, 40000, 5000)), c.passes);
  }
  EXPECT_TRUE(log.contains("來源位址不屬於這個 peer，丟掉 peer=exit src=100.64.0.3")) << log.text();
}

// More handshake messages a second than the limit: the rest are answered
// with a cookie reply (two MACs and one cheap seal) instead of the two
// Diffie-Hellman operations of a handshake.
TEST_F(Routers, HandshakeFloodGetsCookieReplies) {
  const std::size_t extra = 30;
  std::size_t responses = 0, cookies = 0;
  // The clock is not advanced in this loop, so all the messages fall within the same second.
  for (std::size_t i = 0; i < kHandshakesBeforeCookies + extra; ++i) {
    // A new tunnel has no session, so its first packet makes it produce an initiation straight
    // away. All of them use A's key, which B knows.
    TunnelConfig c;
    c.private_key = a.key;
    c.peer_public = b.pub;
    c.index = static_cast<std::uint32_t>(i + 1) << 8;
    c.random = &random;
    c.mono_start = clock.steady_now();
    // A WireGuard responder takes an initiation only if its timestamp is newer than the last one
    // from that peer. Each is one second later, so none is turned down as a replay.
    c.wall_start = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000 + i));
    Tunnel attacker(c);
    Bytes buf(kWorkBufferSize);
    const auto init = attacker.encapsulate(ip4(kProtoUdp, kA, kB, {}), buf, clock.steady_now());
    ASSERT_EQ(init.kind, TunnResultKind::WriteToNetwork);
    const Bytes source = {127, 0, 0, 1, 0x30, 0x39};
    handle_wg_inbound(*b.router, a.pub, source, init.data);
    for (const auto& [to, d] : b.out) {
      // The first byte of a WireGuard message is its type: 2 is a handshake response and 3 a
      // cookie reply.
      responses += d[0] == 2;
      cookies += d[0] == 3;
    }
    b.out.clear();
  }
  EXPECT_EQ(responses, kHandshakesBeforeCookies);
  EXPECT_EQ(cookies, extra);
}

TEST_F(Routers, TimersAndStatistics) {
  apply(b, a, {"100.64.0.1/32"}, std::vector<control::FilterRule>{{{"*"}, {{"*", {0, 0}}}, {}}});
  connect();
  const auto stats = router_peer_stats(*a.router);
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].node_key, b.pub);
  EXPECT_EQ(stats[0].peer_name, "peer-100.64.0.2");
  // The clock has not moved since the handshake, so its age is exactly zero.
  EXPECT_EQ(stats[0].last_handshake_age, std::chrono::nanoseconds(0));
  EXPECT_GT(stats[0].tx_bytes, 0u);
  // Keep-alives go out through the outbound offer on the ticks, and no
  // handshake is needed while both sides answer.
  std::vector<std::size_t> sizes;
  // 240 ticks of 250 ms are 60 s.
  for (int i = 0; i < 4 * 60; ++i) {
    clock.advance(250ms);
    router_tick_timers(*a.router);
    router_tick_timers(*b.router);
    // The sizes are noted before pump, which empties the queue.
    for (const auto& [to, d] : a.out) {
      EXPECT_EQ(to, b.pub);
      sizes.push_back(d.size());
    }
    pump();
  }
  // A keep-alive carries no data: 16 bytes of header and a 16-byte tag make 32. Within the 60 s
  // they fall at 10, 35 and 60 s.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{32, 32, 32}));  // at 10 s, then every 25 s
}

}  // namespace
}  // namespace pemvo::wg

namespace pemvo::wg {
namespace {

// The router offers datagrams to a bounded channel and drops what does not fit, as a network
// would, so neither the sender nor the timers see an error.
TEST(RouterChannels, FullOutboundChannelDropsButSendSucceeds) {
  base::FakeClock clock;
  base::FakeRandom random{3};
  // With room for one item, the first handshake message fills the channel, and nothing is taken
  // out until the end of the test.
  auto [out_tx, out_rx] = base::channel<OutboundItem>(1);
  auto [in_tx, in_rx] = base::channel<InboundItem>(kInboundCapacity);
  Key32 own{}, peer{};
  own.fill(1);
  peer.fill(2);
  auto router = router_new(own, out_tx, in_tx, clock, random);
  control::MapResponse m;
  control::Node n;
  n.key.bytes = ts2021::x25519_public(peer);
  n.allowed_ips = {"100.64.0.2/32"};
  m.peers.push_back(n);
  router_apply_netmap(*router, m);
  const IpAddr src = IpAddr::v4(100, 64, 0, 1), dst = IpAddr::v4(100, 64, 0, 2);
  EXPECT_TRUE(send_outbound_packet(*router, build_icmp_echo(src, dst, 1, 1, {})).ok());
  EXPECT_TRUE(send_outbound_packet(*router, build_icmp_echo(src, dst, 1, 2, {})).ok());
  // WireGuard repeats an unanswered initiation after about 5 s, so 6 s are enough to make the tick
  // try again.
  clock.advance(6s);
  router_tick_timers(*router);  // a handshake retry finds the channel full
  auto item = out_rx.try_receive();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->first, n.key.bytes);
  // The one item is the initiation from the first send. The empty channel after it shows that the
  // retry was dropped and not kept for later.
  EXPECT_EQ(item->second.size(), kInitiationSize);
  EXPECT_FALSE(out_rx.try_receive());
}

}  // namespace
}  // namespace pemvo::wg
