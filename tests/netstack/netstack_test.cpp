// The stack task driven by hand-built segments through a capturing link,
// the SYN test, and NetstackStreamIo over bare channels.
#include "netstack/netstack.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <set>

#include "base/cancel_async.h"
#include "tcp_packets.h"

namespace pemvo::netstack {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::Segment;

const wg::IpAddr kOwn = wg::IpAddr::v4(100, 64, 0, 1);
const wg::IpAddr kPeer = wg::IpAddr::v4(100, 64, 0, 2);

// Records what the stack sends; own addresses fixed by the test.
class CaptureLink final : public StackLink {
 public:
  explicit CaptureLink(std::vector<wg::IpAddr> own) : own_(std::move(own)) {}
  std::vector<wg::IpAddr> own_addresses() const override { return own_; }
  base::Status send_packet(std::span<const std::uint8_t> packet) override {
    {
      std::lock_guard lock(mu_);
      sent_.emplace_back(packet.begin(), packet.end());
    }
    arrived_.notify_one();
    return {};
  }
  // The next TCP segment the stack sent.
  base::Task<Segment> next_segment() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        while (!sent_.empty()) {
          auto p = std::move(sent_.front());
          sent_.pop_front();
          if (auto s = test::read_segment(p)) co_return std::move(*s);
        }
      }
      co_await arrived_.wait();
    }
  }

 private:
  std::vector<wg::IpAddr> own_;
  std::mutex mu_;
  std::deque<Bytes> sent_;
  base::Notify arrived_;
};

struct StackFixture {
  base::Runtime rt;
  base::CancelToken cancel;
  std::shared_ptr<CaptureLink> link;
  NetstackHandle handle;

  explicit StackFixture(std::vector<wg::IpAddr> own = {kOwn}, bool allow_incoming = false, NetstackTiming timing = {})
      : link(std::make_shared<CaptureLink>(std::move(own))),
        handle(netstack_start(rt.executor(), link, allow_incoming, cancel, timing)) {}
  ~StackFixture() { cancel.cancel(); }
};

Bytes syn_to(std::uint16_t sport, std::uint16_t dport) {
  return test::build_segment(Segment{kPeer, kOwn, sport, dport, 1000, 0, test::kSyn, {}});
}

TEST(NetstackSyn, RecognisesOnlySynWithoutAckToOwnAddress) {
  const wg::IpAddr own6 = *wg::parse_ip_addr("fd7a:115c:a1e0::1");
  const wg::IpAddr peer6 = *wg::parse_ip_addr("fd7a:115c:a1e0::2");
  const std::vector<wg::IpAddr> own = {kOwn, own6};
  auto seg = [](wg::IpAddr src, wg::IpAddr dst, std::uint8_t flags) {
    return test::build_segment(Segment{src, dst, 4000, 80, 1, 0, flags, {}});
  };
  Bytes behind_ext = seg(peer6, own6, test::kSyn);
  behind_ext[6] = 0;  // hop-by-hop options header first
  Bytes udp = seg(kPeer, kOwn, test::kSyn);
  udp[9] = wg::kProtoUdp;
  Bytes short_flags = seg(kPeer, kOwn, test::kSyn);
  short_flags.resize(20 + 13);  // flags byte missing
  struct Case {
    const char* name;
    Bytes packet;
    std::vector<wg::IpAddr> own;
    bool syn;
  };
  const std::vector<Case> cases = {
      {"v4 syn", seg(kPeer, kOwn, test::kSyn), own, true},
      {"v4 syn with other flags", seg(kPeer, kOwn, test::kSyn | test::kPsh | test::kFin), own, true},
      {"v6 syn", seg(peer6, own6, test::kSyn), own, true},
      {"syn-ack", seg(kPeer, kOwn, test::kSyn | test::kAck), own, false},
      {"plain ack", seg(kPeer, kOwn, test::kAck), own, false},
      {"to another address", seg(kPeer, wg::IpAddr::v4(100, 64, 0, 9), test::kSyn), own, false},
      {"no own address", seg(kPeer, kOwn, test::kSyn), {}, false},
      {"v6 behind extension header", behind_ext, own, false},
      {"udp", udp, own, false},
      {"flags byte missing", short_flags, own, false},
      {"empty", {}, own, false},
      {"v4 header length below 5", Bytes{0x44, 0, 0, 0}, own, false},
  };
  for (const auto& c : cases) {
    const auto got = is_inbound_syn(c.packet, c.own);
    EXPECT_EQ(got.has_value(), c.syn) << c.name;
    if (got && c.syn) {
      EXPECT_EQ(got->local_port, 80) << c.name;
      EXPECT_EQ(got->peer_port, 4000) << c.name;
    }
  }
}

// Read and write edges of NetstackStreamIo over channels with no stack.
TEST(NetstackStreamIo, ReadsAndWritesByTheChunk) {
  base::Runtime rt;
  rt.block_on([]() -> base::Task<void> {
    auto [read_tx, read_rx] = base::channel<StreamChunk>(kStreamChannelCapacity);
    auto [write_tx, write_rx] = base::channel<StreamChunk>(kStreamChannelCapacity);
    auto poke = std::make_shared<base::Notify>();
    auto poked = [poke]() -> base::Task<bool> { co_return co_await base::with_timeout(0ms, poke->wait()); };
    NetstackStreamIo io(NetstackStream{{kPeer, 80}, std::move(read_rx), std::move(write_tx), poke});

    // A big write takes one chunk's worth and pokes the stack.
    const Bytes big(100'000, 7);
    auto wrote = co_await io.write_some(big);
    EXPECT_EQ(*wrote, kMaxWriteChunk);
    EXPECT_EQ(write_rx.try_receive()->size(), kMaxWriteChunk);
    EXPECT_TRUE(co_await poked());
    // An empty write still queues an (empty) chunk.
    wrote = co_await io.write_some({});
    EXPECT_EQ(*wrote, 0u);
    EXPECT_EQ(write_rx.try_receive()->size(), 0u);
    (void)co_await poked();

    // Ten 10-byte reads come from one 100-byte chunk; only taking it pokes.
    Bytes hundred(100);
    for (std::size_t i = 0; i < hundred.size(); ++i) hundred[i] = static_cast<std::uint8_t>(i);
    (void)read_tx.try_send(hundred);
    (void)read_tx.try_send(Bytes{42});
    Bytes got;
    for (int i = 0; i < 10; ++i) {
      std::array<std::uint8_t, 10> buf{};
      auto n = co_await io.read_some(buf);
      EXPECT_EQ(*n, 10u);
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      EXPECT_EQ(co_await poked(), i == 0) << "read " << i;
      EXPECT_EQ(read_tx.size(), 1u) << "read " << i;
    }
    EXPECT_EQ(got, hundred);

    // An empty chunk reads as the end; reading on after it still works.
    std::array<std::uint8_t, 10> buf{};
    EXPECT_EQ(*co_await io.read_some(buf), 1u);
    (void)read_tx.try_send(Bytes{});
    EXPECT_EQ(*co_await io.read_some(buf), 0u);

    // After shutdown writes fail with a broken pipe; reads go on.
    (void)co_await io.shutdown_write();
    EXPECT_TRUE(write_rx.is_closed());
    auto after = co_await io.write_some(big);
    if (after.ok()) { ADD_FAILURE() << "unexpected: after.ok()"; co_return; }
    EXPECT_EQ(after.error().code(), std::make_error_code(std::errc::broken_pipe));
    (void)read_tx.try_send(Bytes{1, 2});
    EXPECT_EQ(*co_await io.read_some(buf), 2u);
  }());
}

TEST(NetstackStreamIo, WriteFailsOnceTheStackDroppedTheConnection) {
  base::Runtime rt;
  rt.block_on([]() -> base::Task<void> {
    auto [read_tx, read_rx] = base::channel<StreamChunk>(1);
    auto write = base::channel<StreamChunk>(1);
    NetstackStreamIo io(NetstackStream{{kPeer, 80}, std::move(read_rx), std::move(write.first),
                                       std::make_shared<base::Notify>()});
    { auto gone = std::move(write.second); }
    { auto gone = std::move(read_tx); }
    const Bytes one{1};
    auto wrote = co_await io.write_some(one);
    if (wrote.ok()) { ADD_FAILURE() << "unexpected: wrote.ok()"; co_return; }
    EXPECT_EQ(wrote.error().code(), std::make_error_code(std::errc::broken_pipe));
    std::array<std::uint8_t, 4> buf{};
    EXPECT_EQ(*co_await io.read_some(buf), 0u);
  }());
}

// A dial answered by a reset, the flow table while it is open, a dial
// nobody answers, and a family without an own address.
TEST(NetstackDial, FlowTableTimeOutAndMissingFamily) {
  NetstackTiming timing;
  timing.dial_timeout = 300ms;
  StackFixture f({kOwn}, false, timing);
  f.rt.block_on([&]() -> base::Task<void> {
    const base::SocketAddress dest{kPeer, 8080};
    auto dial_op = netstack_connect(f.handle, dest);
    auto dial = base::select(std::move(dial_op), f.link->next_segment());
    auto first = co_await std::move(dial);
    // The SYN wins (the dial cannot finish before it is answered).
    EXPECT_EQ(first.index(), 1u);
    const Segment syn = std::get<1>(first);
    EXPECT_EQ(syn.flags & (test::kSyn | test::kAck), test::kSyn);
    EXPECT_EQ(syn.src, kOwn);

    // Only TCP from the dialled peer to the dial's local end is the stack's.
    const Bytes from_peer = test::build_segment(Segment{kPeer, kOwn, 8080, syn.sport, 1, syn.seq + 1, test::kAck, {}});
    const Bytes to_peer = test::build_segment(Segment{kOwn, kPeer, syn.sport, 8080, 1, 0, test::kAck, {}});
    Bytes udp = from_peer;
    udp[9] = wg::kProtoUdp;
    Bytes icmp = from_peer;
    icmp[9] = wg::kProtoIcmp;
    EXPECT_TRUE(netstack_owns_flow(f.handle, from_peer));
    EXPECT_FALSE(netstack_owns_flow(f.handle, to_peer));
    EXPECT_FALSE(netstack_owns_flow(f.handle, udp));
    EXPECT_FALSE(netstack_owns_flow(f.handle, icmp));

    // The select abandoned the first dial; a reset ends its connection.
    netstack_inject_packet(
        f.handle, test::build_segment(Segment{kPeer, kOwn, 8080, syn.sport, 0, syn.seq + 1, test::kRst | test::kAck, {}}));
    // A fresh dial that nobody answers times out, and the first one's flow
    // entry has gone with its connection.
    auto timed_out = co_await netstack_connect(f.handle, dest);
    if (timed_out.ok()) { ADD_FAILURE() << "dial succeeded"; co_return; }
    EXPECT_EQ(timed_out.error().message(), "連 100.64.0.2:8080 逾時");
    EXPECT_FALSE(netstack_owns_flow(f.handle, from_peer));

    auto v6 = co_await netstack_connect(f.handle, base::SocketAddress{*wg::parse_ip_addr("fd7a::2"), 80});
    if (v6.ok()) { ADD_FAILURE() << "unexpected: v6.ok()"; co_return; }
    EXPECT_EQ(v6.error().message(), "這台還沒有 IPv6 的 VPN 位址");
  }());
}

TEST(NetstackDial, ResetBeforeEstablishedIsRefused) {
  StackFixture f;
  f.rt.block_on([&]() -> base::Task<void> {
    const base::SocketAddress dest{kPeer, 22};
    auto answer = [&]() -> base::Task<void> {
      const Segment syn = co_await f.link->next_segment();
      netstack_inject_packet(f.handle, test::build_segment(Segment{kPeer, kOwn, 22, syn.sport, 0, syn.seq + 1,
                                                                   test::kRst | test::kAck, {}}));
      // Stay alive until the dial ends.
      co_await base::sleep_for(1h);
    };
    auto dial = netstack_connect(f.handle, dest);
    auto r = co_await base::select(std::move(dial), answer());
    if ((r.index()) != (0u)) { ADD_FAILURE() << "expected r.index() == 0u"; co_return; }
    auto& res = std::get<0>(r);
    if (res.ok()) { ADD_FAILURE() << "unexpected: res.ok()"; co_return; }
    EXPECT_EQ(res.error().message(), "100.64.0.2:22 拒絕連線（沒有服務在那個埠，或存取政策沒允許）");
  }());
}

TEST(NetstackLifecycle, ClosedAfterCancel) {
  StackFixture f;
  f.rt.block_on([&]() -> base::Task<void> {
    // A dial left waiting (nobody answers) when the stack ends.
    auto pending = netstack_connect(f.handle, base::SocketAddress{kPeer, 80});
    auto stop = [&]() -> base::Task<void> {
      (void)co_await f.link->next_segment();
      f.cancel.cancel();
      co_await base::sleep_for(1h);
    };
    auto r = co_await base::select(std::move(pending), stop());
    if ((r.index()) != (0u)) { ADD_FAILURE() << "expected r.index() == 0u"; co_return; }
    EXPECT_EQ(std::get<0>(r).error().message(), "VPN 已關閉");
    auto again = co_await netstack_connect(f.handle, base::SocketAddress{kPeer, 80});
    EXPECT_EQ(again.error().message(), "VPN 已關閉");
    auto listen = co_await netstack_listen(f.handle, 80);
    EXPECT_EQ(listen.error().message(), "VPN 已關閉");
  }());
}

TEST(NetstackListen, SecondListenReplacesTheFirst) {
  StackFixture f;
  f.rt.block_on([&]() -> base::Task<void> {
    auto first = co_await netstack_listen(f.handle, 80);
    auto second = co_await netstack_listen(f.handle, 80);
    if (!first || !second) {
      ADD_FAILURE() << "listen failed";
      co_return;
    }
    // The replaced queue ends; the new one stays open.
    auto ended = co_await first->receive();
    EXPECT_FALSE(ended.has_value());
    EXPECT_FALSE(second->is_closed());
  }());
}

// SYNs injected one by one while the task cycles: every one is answered by
// exactly one reset, none lost to a wait that lost its race.
TEST(NetstackCommands, EachInjectedPacketHandledOnce) {
  StackFixture f;
  constexpr int kCount = 300;
  f.rt.block_on([&]() -> base::Task<void> {
    std::multiset<std::uint16_t> answered;
    for (int i = 0; i < kCount; ++i) {
      netstack_inject_packet(f.handle, syn_to(static_cast<std::uint16_t>(20000 + i), 9));
      if (i % 7 == 0) co_await base::sleep_for(std::chrono::microseconds(200 * (i % 5)));
    }
    while (answered.size() < kCount) {
      const Segment s = co_await f.link->next_segment();
      EXPECT_TRUE(s.flags & test::kRst);
      answered.insert(s.dport);
    }
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(answered.count(static_cast<std::uint16_t>(20000 + i)), 1u) << i;
  }());
}

// While 1,024 packets of one peer wait, a further one is dropped without a
// word.
TEST(NetstackCommands, InjectDropsWhenTheQueueIsFull) {
  StackFixture f;
  // Nothing runs until block_on: the task has not taken a packet yet.
  for (std::size_t i = 0; i < kIntakeCapacity; ++i) netstack_inject_packet(f.handle, Bytes{0x45});
  netstack_inject_packet(f.handle, syn_to(30000, 9));  // dropped
  f.rt.block_on([&]() -> base::Task<void> {
    // A peer's packets are handled in order: the answer to a later SYN
    // comes after the answer the dropped one would have had.
    netstack_inject_packet(f.handle, syn_to(30001, 9));
    const Segment s = co_await f.link->next_segment();
    EXPECT_EQ(s.dport, 30001);
  }());
}

// A peer that has filled the stack's intake: a second peer's packet still
// gets in, and is served in turn with the flood rather than behind it.
TEST(NetstackCommands, FloodingPeerDoesNotCrowdOutAnother) {
  StackFixture f;
  const wg::IpAddr other = wg::IpAddr::v4(100, 64, 0, 3);
  constexpr StackPeer kFlooder = 1, kOther = 2;
  // Nothing runs until block_on: everything below waits at once.
  for (std::size_t i = 0; i < kIntakeCapacity; ++i)
    netstack_inject_packet(f.handle, syn_to(static_cast<std::uint16_t>(20000 + i), 9), kFlooder);
  netstack_inject_packet(f.handle, test::build_segment(Segment{other, kOwn, 40000, 9, 1000, 0, test::kSyn, {}}),
                         kOther);
  f.rt.block_on([&]() -> base::Task<void> {
    auto answers_before_other = [&]() -> base::Task<std::size_t> {
      for (std::size_t before = 0;; ++before) {
        const Segment s = co_await f.link->next_segment();
        if (s.dst == other) co_return before;
      }
    };
    auto got = co_await base::with_timeout(10s, answers_before_other());
    if (!got) {
      ADD_FAILURE() << "the second peer's SYN was never answered";
      co_return;
    }
    EXPECT_EQ(*got, 1u);
  }());
}

// A peer's side of connections to a listening port of the stack, driven by
// hand-built segments.
struct PeerConnections {
  StackFixture& f;
  std::optional<base::Receiver<NetstackStream>> accepted = {};
  std::vector<NetstackStream> streams = {};

  base::Task<bool> listen(std::uint16_t port) {
    auto listener = co_await netstack_listen(f.handle, port);
    if (!listener) {
      ADD_FAILURE() << listener.error().message();
      co_return false;
    }
    accepted.emplace(std::move(*listener));
    co_return true;
  }

  // Completes a handshake from `peer`:`sport` to `dport`; the stack's
  // initial sequence number, or its answer when that was not a SYN-ACK.
  base::Task<Segment> open(wg::IpAddr peer, std::uint16_t sport, std::uint16_t dport) {
    netstack_inject_packet(f.handle, test::build_segment(Segment{peer, kOwn, sport, dport, 1000, 0, test::kSyn, {}}));
    // Acknowledgements still due on earlier connections are not the answer.
    Segment answer = co_await f.link->next_segment();
    while (answer.dst != peer || answer.dport != sport) answer = co_await f.link->next_segment();
    if (answer.flags != (test::kSyn | test::kAck)) co_return answer;
    netstack_inject_packet(f.handle,
                           test::build_segment(Segment{peer, kOwn, sport, dport, 1001, answer.seq + 1, test::kAck, {}}));
    auto stream = co_await accepted->receive();
    EXPECT_TRUE(stream.has_value());
    if (stream) streams.push_back(std::move(*stream));
    co_return answer;
  }
};

// A peer that holds back the first byte and sends the rest of a window out
// of order: the stack keeps only a bounded part of it, so the cumulative
// acknowledgement once the hole is filled shows what was kept.
TEST(NetstackBounds, OutOfOrderDataIsBoundedPerConnectionAndInAll) {
  StackFixture f;
  f.rt.block_on([&]() -> base::Task<void> {
    PeerConnections peer{f};
    if (!co_await peer.listen(5000)) co_return;
    const OutOfOrderLimits limits;
    struct Case {
      const char* name;
      std::size_t segment_size;
      std::size_t segments;
      std::size_t kept;  // segments the stack holds
    };
    const Case cases[] = {
        {"1-byte segments", 1, 500, limits.segments_per_connection},
        {"full segments", 1200, 60, limits.bytes_per_connection / 1200},
    };
    std::uint16_t sport = 40000;
    // Fills a hole of one byte after `segments` segments out of order and
    // returns how far the stack then acknowledges.
    auto probe = [&](std::size_t segment_size, std::size_t segments) -> base::Task<std::uint32_t> {
      ++sport;
      const Segment synack = co_await peer.open(kPeer, sport, 5000);
      const std::uint32_t ack = synack.seq + 1;
      for (std::size_t i = 0; i < segments; ++i) {
        const auto seq = static_cast<std::uint32_t>(1002 + i * segment_size);
        netstack_inject_packet(f.handle, test::build_segment(Segment{kPeer, kOwn, sport, 5000, seq, ack, test::kAck,
                                                                     Bytes(segment_size, 'x')}));
      }
      netstack_inject_packet(f.handle,
                             test::build_segment(Segment{kPeer, kOwn, sport, 5000, 1001, ack, test::kAck, Bytes{'y'}}));
      for (;;) {
        const Segment s = co_await f.link->next_segment();
        if (s.dport == sport && s.ack > 1001) co_return s.ack;
      }
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::uint32_t acked = co_await probe(c.segment_size, c.segments);
      EXPECT_EQ(acked, 1002 + c.kept * c.segment_size);
    }
    // Connections that each hold their share, up to the bound over all;
    // past it a connection keeps nothing out of order.
    const std::size_t full = limits.segments_total / limits.segments_per_connection;
    for (std::size_t i = 0; i < full; ++i) {
      ++sport;
      const Segment synack = co_await peer.open(kPeer, sport, 5000);
      for (std::size_t k = 0; k < limits.segments_per_connection; ++k)
        netstack_inject_packet(f.handle, test::build_segment(Segment{kPeer, kOwn, sport, 5000,
                                                                     static_cast<std::uint32_t>(1002 + k), synack.seq + 1,
                                                                     test::kAck, Bytes{'x'}}));
    }
    EXPECT_EQ(co_await probe(1, 10), 1002u);
  }());
}

// Incoming connections count per peer address and in all; a SYN over a
// bound is answered with a reset while other peers still get in.
TEST(NetstackBounds, IncomingConnectionsPerPeerAndInAll) {
  StackFixture f;
  f.rt.block_on([&]() -> base::Task<void> {
    PeerConnections peer{f};
    if (!co_await peer.listen(5000)) co_return;
    const auto peer_n = [](std::size_t n) { return wg::IpAddr::v4(100, 64, 1, static_cast<std::uint8_t>(n)); };
    const std::size_t peers = kMaxIncoming / kMaxIncomingPerPeer;
    for (std::size_t p = 0; p < peers; ++p) {
      for (std::size_t i = 0; i < kMaxIncomingPerPeer; ++i) {
        const Segment s = co_await peer.open(peer_n(p), static_cast<std::uint16_t>(10000 + i), 5000);
        if (s.flags != (test::kSyn | test::kAck)) {
          ADD_FAILURE() << "peer " << p << " connection " << i << " refused";
          co_return;
        }
      }
      if (p == 0) {
        const Segment over = co_await peer.open(peer_n(0), 20000, 5000);
        EXPECT_EQ(over.flags, test::kRst | test::kAck);
        EXPECT_EQ(over.ack, 1001u);
      }
    }
    const Segment over = co_await peer.open(peer_n(peers), 20000, 5000);
    EXPECT_EQ(over.flags, test::kRst | test::kAck);
    EXPECT_EQ(peer.streams.size(), kMaxIncoming);
  }());
}

// A burst of SYNs from a peer at its bound: the first of them are reset,
// the rest of the second's share dropped.
TEST(NetstackBounds, ResetsOverTheBoundAreRationed) {
  StackFixture f;
  f.rt.block_on([&]() -> base::Task<void> {
    PeerConnections peer{f};
    if (!co_await peer.listen(5000)) co_return;
    for (std::size_t i = 0; i < kMaxIncomingPerPeer; ++i) {
      const Segment s = co_await peer.open(kPeer, static_cast<std::uint16_t>(10000 + i), 5000);
      if (s.flags != (test::kSyn | test::kAck)) {
        ADD_FAILURE() << "connection " << i << " refused";
        co_return;
      }
    }
    const std::uint16_t first = 20000;
    const std::size_t burst = kOverBoundResetsPerSecond + 50;
    for (std::size_t i = 0; i < burst; ++i)
      netstack_inject_packet(f.handle, test::build_segment(Segment{kPeer, kOwn, static_cast<std::uint16_t>(first + i),
                                                                   5000, 1000, 0, test::kSyn, {}}));
    // A stray acknowledgement after them, which the stack resets: a peer's
    // packets are handled in order, so its answer comes after theirs.
    netstack_inject_packet(f.handle, test::build_segment(Segment{kPeer, kOwn, 30000, 5000, 1, 1, test::kAck, {}}));
    std::size_t resets = 0;
    for (;;) {
      const Segment s = co_await f.link->next_segment();
      if (s.dport == 30000) break;
      resets += s.dport >= first && s.dport < first + burst && (s.flags & test::kRst);
    }
    EXPECT_EQ(resets, kOverBoundResetsPerSecond);
  }());
}

}  // namespace
}  // namespace pemvo::netstack
