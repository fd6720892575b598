// Two engines wired to each other in memory on a hand-moved timeline.
#include "wg/tunnel.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "wg/packet.h"

namespace pemvo::wg {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

Key32 key_of(std::uint8_t seed) {
  Key32 k{};
  k.fill(seed);
  return k;
}

Bytes ping(std::uint16_t seq, std::size_t payload = 10) {
  return build_icmp_echo(IpAddr::v4(100, 64, 0, 1), IpAddr::v4(100, 64, 0, 2), 7, seq, Bytes(payload, 0xAB));
}

std::uint16_t seq_of(const Bytes& p) { return static_cast<std::uint16_t>(p[26] << 8 | p[27]); }

struct Endpoint {
  std::unique_ptr<Tunnel> tunnel;
  Bytes buf = Bytes(kWorkBufferSize);
  std::vector<Bytes> delivered;
  std::vector<WgError> errors;
  std::vector<TunnResultKind> kinds;  // of every decapsulate result

  // The datagram an encapsulate or timer call produced, if any.
  std::optional<Bytes> out(const TunnResult& r) {
    if (r.kind == TunnResultKind::Err) errors.push_back(r.error);
    if (r.kind != TunnResultKind::WriteToNetwork) return std::nullopt;
    return Bytes(r.data.begin(), r.data.end());
  }
  std::optional<Bytes> send(const Bytes& packet, TimePoint now) {
    return out(tunnel->encapsulate(packet, buf, now));
  }
  std::optional<Bytes> tick(TimePoint now) { return out(tunnel->update_timers(buf, now)); }

  // Decapsulates, then drains with empty datagrams; returns what goes back.
  std::vector<Bytes> receive(const Bytes& datagram, TimePoint now) {
    std::vector<Bytes> back;
    TunnResult r = tunnel->decapsulate({}, datagram, buf, now);
    for (;;) {
      kinds.push_back(r.kind);
      if (r.kind == TunnResultKind::WriteToNetwork) {
        back.emplace_back(r.data.begin(), r.data.end());
        r = tunnel->decapsulate({}, {}, buf, now);
        continue;
      }
      if (r.kind == TunnResultKind::WriteToTunnelV4 || r.kind == TunnResultKind::WriteToTunnelV6)
        delivered.emplace_back(r.data.begin(), r.data.end());
      if (r.kind == TunnResultKind::Err) errors.push_back(r.error);
      return back;
    }
  }
};

class TwoEngines : public ::testing::Test {
 protected:
  TimePoint now = TimePoint{} + 10'000s;
  base::FakeRandom random{42};
  std::shared_ptr<RateLimiter> b_limiter;
  Endpoint a, b;

  TunnelConfig config(std::uint8_t self, std::uint8_t peer, std::uint32_t index) {
    TunnelConfig c;
    c.private_key = key_of(self);
    c.peer_public = ts2021::x25519_public(key_of(peer));
    c.preshared_key = key_of(0x55);
    c.index = index;
    c.random = &random;
    c.wall_start = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    c.mono_start = now;
    return c;
  }

  void SetUp() override { make(); }

  void make() {
    a.tunnel = std::make_unique<Tunnel>(config(1, 2, 0x100));
    auto cb = config(2, 1, 0x200);
    cb.rate_limiter = b_limiter;
    b.tunnel = std::make_unique<Tunnel>(cb);
  }

  Endpoint& other(Endpoint& e) { return &e == &a ? b : a; }

  struct Msg {
    bool from_a;
    TimePoint at;
    std::size_t size;
  };
  std::vector<Msg> wire;

  // Hands `d` to `to`, and every answer to the other side, until quiet.
  void flow(Endpoint& to, const Bytes& d) {
    wire.push_back({&to == &b, now, d.size()});
    for (const auto& back : to.receive(d, now)) flow(other(to), back);
  }

  // Both sides' timers every 250 ms (as the router ticks), with delivery.
  void idle(std::chrono::milliseconds span) {
    const TimePoint end = now + span;
    while (now < end) {
      now += 250ms;
      if (auto d = a.tick(now)) flow(b, *d);
      if (auto d = b.tick(now)) flow(a, *d);
    }
  }

  std::vector<Msg> sent_by_a(std::size_t size) const {
    std::vector<Msg> out;
    for (const auto& m : wire)
      if (m.from_a && m.size == size) out.push_back(m);
    return out;
  }

  void handshake() {
    auto init = a.send(ping(1), now);
    ASSERT_TRUE(init);
    ASSERT_EQ(init->size(), kInitiationSize);
    flow(b, *init);
    ASSERT_EQ(b.delivered.size(), 1u);
    b.delivered.clear();
  }

  // Moves time in 250 ms ticks (as the router does), collecting what each
  // side's timers send.
  std::vector<std::pair<TimePoint, Bytes>> run_timers(Endpoint& e, std::chrono::milliseconds span) {
    std::vector<std::pair<TimePoint, Bytes>> sent;
    const TimePoint end = now + span;
    while (now < end) {
      now += 250ms;
      if (auto d = e.tick(now)) sent.emplace_back(now, *d);
    }
    return sent;
  }
};

TEST_F(TwoEngines, HandshakeThenDataBothWays) {
  auto init = a.send(ping(1), now);
  ASSERT_TRUE(init);
  EXPECT_EQ(a.tunnel->queued_packets(), 1u);
  auto resp = b.receive(*init, now);
  ASSERT_EQ(resp.size(), 1u);
  EXPECT_EQ(resp[0].size(), kResponseSize);
  EXPECT_TRUE(b.delivered.empty());
  // The response releases the waiting packet on the empty-datagram call.
  auto data = a.receive(resp[0], now);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(a.tunnel->queued_packets(), 0u);
  EXPECT_EQ(data[0].size(), 16 + 48 + 16u);  // 38 bytes padded to 48
  EXPECT_TRUE(b.receive(data[0], now).empty());
  ASSERT_EQ(b.delivered.size(), 1u);
  EXPECT_EQ(b.delivered[0], ping(1));

  auto back = b.send(ping(2), now);
  ASSERT_TRUE(back);
  a.receive(*back, now);
  ASSERT_EQ(a.delivered.size(), 1u);
  EXPECT_EQ(a.delivered[0], ping(2));
  const auto stats = a.tunnel->stats(now + 3s);
  EXPECT_EQ(stats.last_handshake_age, std::chrono::nanoseconds(3s));
  EXPECT_GT(stats.tx_bytes, 0u);
  EXPECT_GT(stats.rx_bytes, 0u);
}

TEST_F(TwoEngines, FirstPacketAtResponderComesAfterItsOwnQueue) {
  handshake();
  // B had queued nothing; now make B wait for keys: a new handshake from A
  // puts fresh keys into B's "next" slot until A's first packet arrives.
  now += 121s;
  a.send(ping(3), now);
  auto init = a.tick(now);
  ASSERT_TRUE(init);
  auto resp = b.receive(*init, now);
  ASSERT_EQ(resp.size(), 1u);
  auto confirm = a.receive(resp[0], now);  // keep-alive on the new keys
  ASSERT_EQ(confirm.size(), 1u);
  EXPECT_EQ(confirm[0].size(), 32u);
  b.receive(confirm[0], now);
  auto after = b.send(ping(4), now);
  ASSERT_TRUE(after);
  a.receive(*after, now);
  ASSERT_FALSE(a.delivered.empty());
  EXPECT_EQ(seq_of(a.delivered.back()), 4);
}

TEST_F(TwoEngines, RekeyAfter120sOnSend) {
  handshake();
  const TimePoint keys_made = now;
  idle(119s);
  flow(b, *a.send(ping(2), now));
  idle(750ms);
  EXPECT_TRUE(sent_by_a(kInitiationSize).size() == 1) << "only the first handshake";
  now = keys_made + 120s;
  auto old_keys = a.send(ping(3), now);
  ASSERT_TRUE(old_keys);
  auto init = a.tick(now);
  ASSERT_TRUE(init);
  EXPECT_EQ(init->size(), kInitiationSize);
  flow(b, *init);
  auto new_keys = a.send(ping(4), now);
  ASSERT_TRUE(new_keys);
  EXPECT_NE(Bytes(new_keys->begin() + 4, new_keys->begin() + 8), Bytes(old_keys->begin() + 4, old_keys->begin() + 8));
  // A packet still in flight on the previous keys is accepted.
  b.delivered.clear();
  b.receive(*old_keys, now);
  b.receive(*new_keys, now);
  ASSERT_EQ(b.delivered.size(), 2u);
}


// Packets sent on the old keys while the rekey's response is on its way must
// not set off a second handshake once the new keys are in: the peer would
// take that initiation before the confirmation still in flight, drop the
// keys this side now sends on, and every packet would be lost until yet
// another handshake completed.
TEST_F(TwoEngines, SlowRekeyResponseStartsNoSecondHandshake) {
  handshake();
  now += 120s;
  ASSERT_TRUE(a.send(ping(2), now));
  auto init = a.tick(now);
  ASSERT_TRUE(init && init->size() == kInitiationSize);
  now += 1s;
  auto during = a.send(ping(3), now);  // still on the old keys
  ASSERT_TRUE(during && during->size() != kInitiationSize);
  auto resp = b.receive(*init, now);
  ASSERT_EQ(resp.size(), 1u);
  now += 1s;
  auto confirm = a.receive(resp[0], now);
  ASSERT_EQ(confirm.size(), 1u);

  // The confirmation is late; A's timers run on meanwhile.
  for (const auto& [at, d] : run_timers(a, 10s)) EXPECT_NE(d.size(), kInitiationSize) << "initiation again";
  b.receive(confirm[0], now);
  b.delivered.clear();
  auto after = a.send(ping(4), now);
  ASSERT_TRUE(after);
  b.receive(*after, now);
  ASSERT_EQ(b.delivered.size(), 1u);
  EXPECT_EQ(seq_of(b.delivered[0]), 4);
}
TEST_F(TwoEngines, RejectAfter180s) {
  handshake();
  now += 10s;
  auto late = a.send(ping(2), now);
  ASSERT_TRUE(late);
  now += 170s;  // the keys are 180 s old
  b.receive(*late, now);
  ASSERT_EQ(b.errors, std::vector<WgError>{WgError::ConnectionExpired});
  EXPECT_TRUE(b.delivered.empty());
  // A cannot send on them either: the packet waits and a handshake starts.
  auto init = a.send(ping(3), now);
  ASSERT_TRUE(init);
  EXPECT_EQ(init->size(), kInitiationSize);
  EXPECT_EQ(a.tunnel->queued_packets(), 1u);
}

TEST_F(TwoEngines, InitiatorRekeysOnReceiveAfter165s) {
  handshake();
  now += 164s;
  a.receive(*b.send(ping(2), now), now);
  EXPECT_FALSE(a.tick(now));
  now += 1s;
  a.receive(*b.send(ping(3), now), now);
  auto init = a.tick(now);
  ASSERT_TRUE(init);
  EXPECT_EQ(init->size(), kInitiationSize);
}

TEST_F(TwoEngines, KeepaliveTenSecondsAfterReceiveWithNothingSent) {
  handshake();
  a.receive(*b.send(ping(2), now), now);
  auto sent = run_timers(a, 9750ms);
  EXPECT_TRUE(sent.empty());
  sent = run_timers(a, 250ms);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second.size(), 32u);  // header, empty body, tag
  b.receive(sent[0].second, now);
  EXPECT_TRUE(b.delivered.empty());
  EXPECT_TRUE(b.errors.empty());

  // A reply of its own within the ten seconds makes the keep-alive moot.
  a.receive(*b.send(ping(3), now), now);
  now += 5s;
  ASSERT_TRUE(a.send(ping(4), now));
  EXPECT_TRUE(run_timers(a, 6s).empty());
}

TEST_F(TwoEngines, NewHandshakeFifteenSecondsAfterUnansweredSend) {
  handshake();
  idle(30s);
  EXPECT_EQ(sent_by_a(kInitiationSize).size(), 1u);  // B's keep-alive answered the first packet
  ASSERT_TRUE(a.send(ping(2), now));  // B never gets this one
  auto sent = run_timers(a, 14750ms);
  EXPECT_TRUE(sent.empty());
  sent = run_timers(a, 250ms);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second.size(), kInitiationSize);
}

TEST_F(TwoEngines, RetriesWithJitterThenGivesUpAfter90s) {
  const TimePoint start = now;
  auto first = a.send(ping(1), now);
  ASSERT_TRUE(first);
  std::vector<TimePoint> at = {now};
  for (int i = 0; i < 130 * 1000 / 50; ++i) {
    now += 50ms;
    if (auto d = a.tick(now)) {
      EXPECT_EQ(d->size(), kInitiationSize);
      at.push_back(now);
    }
  }
  ASSERT_GE(at.size(), 17u);
  std::set<std::chrono::milliseconds::rep> gaps;
  for (std::size_t i = 1; i < at.size(); ++i) {
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(at[i] - at[i - 1]);
    EXPECT_GE(gap, 5000ms);
    EXPECT_LE(gap, 5000ms + timing::kMaxJitter + 50ms);
    gaps.insert(gap.count());
  }
  EXPECT_GT(gaps.size(), 1u) << "no jitter";
  EXPECT_LT(at.back() - start, 90s);
  EXPECT_EQ(a.errors, std::vector<WgError>{WgError::ConnectionExpired});
  EXPECT_EQ(a.tunnel->queued_packets(), 0u);
}

TEST_F(TwoEngines, KeysWipedAfter540s) {
  handshake();
  now += 539s;
  (void)a.tick(now);
  EXPECT_TRUE(a.tunnel->has_keys());
  now += 1s;
  (void)a.tick(now);
  (void)b.tick(now);
  EXPECT_FALSE(a.tunnel->has_keys());
  EXPECT_FALSE(b.tunnel->has_keys());
}

TEST_F(TwoEngines, PersistentKeepaliveEvery25s) {
  auto c = config(1, 2, 0x100);
  c.persistent_keepalive = 25s;
  a.tunnel = std::make_unique<Tunnel>(c);
  handshake();
  const TimePoint start = now;
  idle(60s);
  const auto keepalives = sent_by_a(32);
  ASSERT_EQ(keepalives.size(), 2u);
  EXPECT_EQ(keepalives[0].at - start, 25s);
  EXPECT_EQ(keepalives[1].at - start, 50s);
  EXPECT_EQ(sent_by_a(kInitiationSize).size(), 1u);
}

// The router gives every peer of the map a persistent keep-alive, most of
// them never reachable. The keep-alive must only hold a session open: were
// it to start handshakes, each such peer would get an initiation every five
// seconds for as long as the node runs.
TEST_F(TwoEngines, PersistentKeepaliveNeverStartsAHandshake) {
  auto c = config(1, 2, 0x100);
  c.persistent_keepalive = 25s;
  const auto secs = [](auto d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); };

  // A peer that never answered: nothing without data to send.
  a.tunnel = std::make_unique<Tunnel>(c);
  EXPECT_TRUE(run_timers(a, 600s).empty());

  // Data starts the attempts; once they give up, nothing more goes out.
  TimePoint start = now;
  ASSERT_TRUE(a.send(ping(1), now));
  auto sent = run_timers(a, 600s);
  ASSERT_FALSE(sent.empty());
  EXPECT_LT(sent.back().first - start, timing::kRekeyAttemptTime) << secs(sent.back().first - start);
  for (const auto& [at, d] : sent) EXPECT_EQ(d.size(), kInitiationSize);
  EXPECT_EQ(a.errors, std::vector<WgError>{WgError::ConnectionExpired});

  // A session whose peer went away: keep-alives while the keys last, the
  // rekey they ask for at 120 s, and silence once its attempts give up.
  a = Endpoint{};
  a.tunnel = std::make_unique<Tunnel>(c);
  handshake();
  start = now;
  idle(30s);  // B answers for a while, then is gone
  sent = run_timers(a, 900s);
  std::size_t keepalives = 0;
  for (const auto& [at, d] : sent) keepalives += d.size() == 32;
  EXPECT_EQ(keepalives, 4u);  // at 50, 75, 100 and 125 s; the last sets off the rekey
  ASSERT_FALSE(sent.empty());
  EXPECT_LE(sent.back().first - start, timing::kRekeyAfterTime + 25s + timing::kRekeyAttemptTime)
      << secs(sent.back().first - start);
}

TEST_F(TwoEngines, CookieReplyAndMac2UnderLoad) {
  b_limiter = std::make_shared<RateLimiter>(random, 0);  // always under load
  make();
  auto init = a.send(ping(1), now);
  ASSERT_TRUE(init);
  auto answer = b.receive(*init, now);
  ASSERT_EQ(answer.size(), 1u);
  ASSERT_EQ(answer[0].size(), kCookieReplySize);
  EXPECT_EQ(answer[0][0], 3);
  EXPECT_TRUE(a.receive(answer[0], now).empty());
  EXPECT_TRUE(a.errors.empty());
  // The retry carries mac2 and gets through.
  auto sent = run_timers(a, 5500ms);
  ASSERT_EQ(sent.size(), 1u);
  flow(b, sent[0].second);
  ASSERT_EQ(b.delivered.size(), 1u);
  EXPECT_EQ(b.delivered[0], ping(1));

  // A cookie reply that does not answer our message is refused.
  Bytes forged = answer[0];
  forged[40] ^= 1;
  a.receive(forged, now);
  EXPECT_FALSE(a.errors.empty());
}

// Under load, a source that proves its address with mac2 still gets only
// its share of each second; other sources keep theirs.
TEST(RateLimiterTest, PerSourceShareUnderLoad) {
  base::FakeRandom random{1};
  RateLimiter limiter(random, 0);
  const TimePoint t0 = TimePoint{} + 10s;
  const std::uint8_t a[] = {10, 0, 0, 1, 0, 1}, b[] = {10, 0, 0, 2, 0, 1};
  std::size_t allowed = 0;
  for (int i = 0; i < 100; ++i) allowed += limiter.allow_source(a, t0 + std::chrono::milliseconds(i));
  EXPECT_EQ(allowed, RateLimiter::kPerSourcePerSecond);
  EXPECT_TRUE(limiter.allow_source(b, t0 + 200ms));
  EXPECT_TRUE(limiter.allow_source(a, t0 + 1s));
}

TEST_F(TwoEngines, HandshakeRefusals) {
  auto init = a.send(ping(1), now);
  ASSERT_TRUE(init);
  struct Case {
    const char* name;
    std::size_t byte;
    WgError error;
  };
  const Case cases[] = {
      {"mac1", 120, WgError::InvalidMac},
      {"static key", 60, WgError::InvalidMac},  // mac1 covers the whole message
      {"reserved", 2, WgError::WrongPacketType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes t = *init;
    t[c.byte] ^= 1;
    b.errors.clear();
    EXPECT_TRUE(b.receive(t, now).empty());
    EXPECT_EQ(b.errors, std::vector<WgError>{c.error});
  }
  // A stranger's initiation with a good mac1 is refused by key.
  Endpoint stranger;
  stranger.tunnel = std::make_unique<Tunnel>(config(9, 2, 0x900));
  b.errors.clear();
  b.receive(*stranger.send(ping(1), now), now);
  EXPECT_EQ(b.errors, std::vector<WgError>{WgError::WrongKey});
  // A replayed initiation: its timestamp no longer grows.
  EXPECT_EQ(b.receive(*init, now).size(), 1u);
  b.errors.clear();
  EXPECT_TRUE(b.receive(*init, now).empty());
  EXPECT_EQ(b.errors, std::vector<WgError>{WgError::WrongTai64nTimestamp});
}

TEST_F(TwoEngines, TamperAndReplayTable) {
  handshake();
  std::vector<Bytes> msgs;  // A's data messages, counters 1..5000 (0 went with the handshake)
  for (int i = 0; i < 5000; ++i) msgs.push_back(*a.send(ping(static_cast<std::uint16_t>(i)), now));
  struct Step {
    const char* name;
    std::size_t msg;
    int flip_byte;  // -1: none
    std::optional<WgError> error;
  };
  const Step steps[] = {
      {"flipped ciphertext bit", 10, 40, WgError::InvalidAeadTag},
      {"flipped counter bit", 10, 8, WgError::InvalidAeadTag},
      {"fresh after the tampered copies", 10, -1, std::nullopt},
      {"duplicate", 10, -1, WgError::DuplicateCounter},
      {"newest", 4999, -1, std::nullopt},
      {"old, inside the window, unseen", 4999 - 4000, -1, std::nullopt},
      {"old, inside the window, seen", 4999 - 4000, -1, WgError::DuplicateCounter},
      {"old, outside the window", 500, -1, WgError::InvalidCounter},
      {"wrong receiver index", 20, 4, WgError::WrongIndex},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    Bytes d = msgs[s.msg];
    if (s.flip_byte >= 0) d[static_cast<std::size_t>(s.flip_byte)] ^= 1;
    b.errors.clear();
    b.delivered.clear();
    b.receive(d, now);
    if (s.error) {
      EXPECT_EQ(b.errors, std::vector<WgError>{*s.error});
      EXPECT_TRUE(b.delivered.empty());
    } else {
      EXPECT_TRUE(b.errors.empty());
      ASSERT_EQ(b.delivered.size(), 1u);
      EXPECT_EQ(seq_of(b.delivered[0]), s.msg);
    }
  }
}

TEST_F(TwoEngines, MessageLimits) {
  handshake();
  now += timing::kRekeyTimeout;
  a.tunnel->set_send_counter_for_test(timing::kRekeyAfterMessages - 2);
  auto last_before = a.send(ping(2), now);
  ASSERT_TRUE(last_before);
  EXPECT_FALSE(a.tick(now));  // 2^60 - 1 messages sent so far
  b.receive(*last_before, now);
  ASSERT_TRUE(a.send(ping(3), now));
  auto init = a.tick(now);  // the 2^60th message went out: rekey
  ASSERT_TRUE(init);
  EXPECT_EQ(init->size(), kInitiationSize);

  // At the reject limit the keys are not used any more.
  b.delivered.clear();
  TwoEngines::SetUp();
  handshake();
  now += timing::kRekeyTimeout;
  a.tunnel->set_send_counter_for_test(timing::kRejectAfterMessages - 1);
  auto last = a.send(ping(4), now);
  ASSERT_TRUE(last);
  b.receive(*last, now);
  EXPECT_EQ(b.delivered.size(), 1u);
  auto after = a.send(ping(5), now);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size(), kInitiationSize);
  EXPECT_EQ(a.tunnel->queued_packets(), 1u);
  // A counter past the limit is refused by the receiver.
  Bytes forged = *last;
  for (int i = 8; i < 16; ++i) forged[static_cast<std::size_t>(i)] = 0xFF;
  b.errors.clear();
  b.receive(forged, now);
  EXPECT_EQ(b.errors, std::vector<WgError>{WgError::InvalidCounter});
}

TEST_F(TwoEngines, QueueKeepsNewest128) {
  std::optional<Bytes> init;
  for (std::uint16_t i = 0; i < 200; ++i) {
    auto d = a.send(ping(i), now);
    if (i == 0) init = d;
    else EXPECT_FALSE(d);
  }
  EXPECT_EQ(a.tunnel->queued_packets(), kMaxQueuedPackets);
  flow(b, *init);
  ASSERT_EQ(b.delivered.size(), kMaxQueuedPackets);
  EXPECT_EQ(seq_of(b.delivered.front()), 200 - kMaxQueuedPackets);
  EXPECT_EQ(seq_of(b.delivered.back()), 199);
}

TEST_F(TwoEngines, DecryptedBytesMustBeAnIpPacket) {
  handshake();
  // ping(1) is 38 bytes, padded to 48 on the wire.
  auto with_length = [](std::uint16_t len) {
    Bytes p = ping(1);
    p[2] = static_cast<std::uint8_t>(len >> 8);
    p[3] = static_cast<std::uint8_t>(len);
    return p;
  };
  const std::vector<Bytes> refused = {with_length(49), with_length(19), with_length(0), Bytes(20, 0x50),
                                      Bytes(1, 0x45), Bytes(39, 0x60)};
  for (const auto& p : refused) {
    b.errors.clear();
    b.receive(*a.send(p, now), now);
    EXPECT_EQ(b.errors, std::vector<WgError>{WgError::InvalidPacket});
  }
  EXPECT_TRUE(b.delivered.empty());
}

TEST_F(TwoEngines, PaddingIsStrippedByIpLength) {
  handshake();
  for (std::size_t payload : {0u, 1u, 3u, 1252u}) {
    SCOPED_TRACE(payload);
    b.delivered.clear();
    auto d = a.send(ping(1, payload), now);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->size() % 16, 0u);
    b.receive(*d, now);
    ASSERT_EQ(b.delivered.size(), 1u);
    EXPECT_EQ(b.delivered[0], ping(1, payload));
  }
}

}  // namespace
}  // namespace pemvo::wg
