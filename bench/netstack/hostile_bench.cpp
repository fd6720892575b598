// What a hostile peer costs the node, in one run:
//
// FlowTableSynFlood: 1,000,000 resets to a peer's SYNs at closed ports go
// out through the router's send path while an honest flow keeps sending.
// Reports `table` (entries at the end; goal: the cap), `p99_idle_ns` and
// `p99_flood_ns` of the honest packets and `ratio` (goal ≤ 1.5).
//
// HandshakeFlood: 20,000 initiations with a valid mac1 from one source
// within one second. Reports `cpu_s`, the thread's CPU for them (goal ≤ 1:
// at most one core), and how many were answered with a handshake response
// and with a cookie reply.
//
// PacedHandshakeFlood: 20,000 initiations a second with a valid mac1 from
// one source for 2 s, on real time, while an honest peer pings the node
// every millisecond through the same router. Reports `flood_rate`, the rate
// the sender reached, `cpu_cores` (the flood's CPU over its wall time; goal
// ≤ 1), `rtt_p99_idle_us`, `rtt_p99_flood_us` and `rtt_ratio` (goal ≤ 2),
// each the median of 5 runs with `_min` and `_max`.
//
// OutOfOrder16: 16 connections each hold back byte 1 and send the rest of
// the window as 1-byte segments, against the same number of 1-byte segments
// in order. Reports `heap_per_conn` (goal ≤ 131,072), `heap_total` (goal
// ≤ 4 MiB) and `cpu_ratio` (goal ≤ 2), the process's CPU for the
// out-of-order packets over that for the in-order ones.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "../support/spread.h"
#include "base/async.h"
#include "base/cancel_async.h"
#include "netstack/netstack.h"
#include "tcp_packets.h"
#include "wg/packet.h"
#include "wg/router.h"

namespace {

using namespace pemvo;
using namespace pemvo::wg;
using namespace pemvo::netstack;
using Bytes = std::vector<std::uint8_t>;
using test::Segment;
using SteadyClock = std::chrono::steady_clock;

// Repeats the seed in each byte, so runs are reproducible and a small number is enough to tell the
// nodes' keys apart.
Key32 key_of(std::uint8_t seed) {
  Key32 k{};
  k.fill(seed);
  return k;
}

// Takes the samples by value, so sorting leaves the caller's vector in its order. The index rounds
// down: 100,000 samples give element 99,000, 2,000 give element 1,980. No samples give 0.
std::uint64_t p99(std::vector<std::uint64_t> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() * 99 / 100];
}

// The roles change between benchmarks: kSelf is the node under load in FlowTableSynFlood,
// PacedHandshakeFlood and OutOfOrder16, but in HandshakeFlood it is the address of the peer that
// sends the initiations.
const IpAddr kSelf = IpAddr::v4(100, 64, 0, 1);
const IpAddr kPeer = IpAddr::v4(100, 64, 0, 2);

void FlowTableSynFlood(benchmark::State& state) {
  base::FakeClock clock;
  base::FakeRandom random{3};
  // Both routers write here instead of to a socket, and the benchmark decides which datagrams are
  // carried over. Only the handshake is; later ones are cleared, so b costs nothing while a is
  // measured.
  std::deque<std::pair<bool, Bytes>> wire;  // (to b, datagram)
  auto a = router_new(
      key_of(1),
      [&](const Key32&, Bytes d) {
        // Reports success even when the datagram is dropped at 64 entries, so a sees a link that
        // accepts everything.
        if (wire.size() < 64) wire.emplace_back(true, std::move(d));
        return true;
      },
      [](const Key32&, Bytes) { return true; }, clock, random);
  auto b = router_new(
      key_of(2),
      [&](const Key32&, Bytes d) {
        wire.emplace_back(false, std::move(d));
        return true;
      },
      [](const Key32&, Bytes) { return true; }, clock, random);
  const auto map_of = [](const Key32& priv, const char* allowed) {
    control::MapResponse m;
    control::Node n;
    n.key.bytes = ts2021::x25519_public(priv);
    n.allowed_ips = {allowed};
    m.peers.push_back(n);
    return m;
  };
  router_apply_netmap(*a, map_of(key_of(2), "100.64.0.2/32"));
  router_apply_netmap(*b, map_of(key_of(1), "100.64.0.1/32"));
  const Key32 a_pub = ts2021::x25519_public(key_of(1)), b_pub = ts2021::x25519_public(key_of(2));
  (void)send_outbound_packet(*a, build_icmp_echo(kSelf, kPeer, 1, 1, {}));
  // Carries datagrams in both directions until neither side answers any more, so the session is up
  // before timing starts. Each one is taken off the queue before it is handled, because handling
  // it can append an answer to the same queue.
  while (!wire.empty()) {
    auto [to_b, d] = std::move(wire.front());
    wire.pop_front();
    if (to_b) handle_wg_inbound(*b, a_pub, a_pub, d);
    else handle_wg_inbound(*a, b_pub, b_pub, d);
  }
  // Gives each i below 1,000,000 its own port pair, so each reset is a flow not seen before: i =
  // 49,999 uses ports 50000 and 10000, i = 50,000 uses 1 and 10001, and the last one uses 50000
  // and 10019.
  const auto reset = [](std::uint32_t i) {
    return test::build_segment(Segment{kSelf, kPeer, static_cast<std::uint16_t>(1 + i % 50000),
                                       static_cast<std::uint16_t>(10000 + i / 50000), 0, 1, test::kRst | test::kAck, {}});
  };
  // One fixed flow. Its destination port 50000 lies outside the resets' 10000 to 10019, so it
  // never shares a port pair with the flood.
  const Bytes honest = test::build_segment(Segment{kSelf, kPeer, 443, 50000, 1, 1, test::kAck, Bytes(100, 'h')});
  // The clearing of the wire falls inside the timed span, in the idle and the flood samples alike.
  // It also keeps the queue below its 64 entries, so each datagram takes the same path through the
  // send callback.
  const auto timed = [&](const Bytes& p) {
    const auto t0 = SteadyClock::now();
    (void)send_outbound_packet(*a, p);
    wire.clear();
    return static_cast<std::uint64_t>((SteadyClock::now() - t0).count());
  };
  for (auto _ : state) {
    std::vector<std::uint64_t> idle, flood;
    for (int i = 0; i < 100000; ++i) idle.push_back(timed(honest));
    for (std::uint32_t i = 0; i < 1'000'000; ++i) {
      (void)send_outbound_packet(*a, reset(i));
      wire.clear();
      clock.advance(std::chrono::microseconds(200));  // 200 s in all: entries expire on the way
      // One honest packet per 50 resets makes 20,000 samples. On the fake clock they are 10 ms
      // apart, so the honest flow stays recent while older resets age.
      if (i % 50 == 0) flood.push_back(timed(honest));
    }
    state.counters["table"] = static_cast<double>(a->flows.size());
    state.counters["cap"] = static_cast<double>(FlowLimits{}.per_peer);
    state.counters["p99_idle_ns"] = static_cast<double>(p99(idle));
    state.counters["p99_flood_ns"] = static_cast<double>(p99(flood));
    // The floor of 1 keeps the division defined if the idle figure is 0.
    state.counters["ratio"] = static_cast<double>(p99(flood)) / static_cast<double>(std::max<std::uint64_t>(1, p99(idle)));
  }
}
// One iteration is the whole experiment. A second one would begin with the flow table the first
// left behind, and its idle samples would no longer be idle.
BENCHMARK(FlowTableSynFlood)->Iterations(1)->Unit(benchmark::kSecond);

// Counts the calling thread alone, and not the time it sleeps. Both readings of a difference must
// therefore be taken on the same thread.
double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void HandshakeFlood(benchmark::State& state) {
  constexpr std::uint32_t kCount = 20000;
  base::FakeClock clock;
  base::FakeRandom random{5};
  std::size_t responses = 0, cookies = 0;
  auto b = router_new(
      key_of(2),
      [&](const Key32&, Bytes d) {
        // The first byte of a WireGuard message is its type: 2 is a handshake response, 3 a cookie
        // reply. Each comparison adds 0 or 1.
        responses += d[0] == 2;
        cookies += d[0] == 3;
        return true;
      },
      [](const Key32&, Bytes) { return true; }, clock, random);
  control::MapResponse m;
  control::Node n;
  n.key.bytes = ts2021::x25519_public(key_of(1));
  n.allowed_ips = {"100.64.0.1/32"};
  m.peers.push_back(n);
  router_apply_netmap(*b, m);
  const Key32 b_pub = ts2021::x25519_public(key_of(2));
  std::vector<Bytes> initiations;
  Bytes buf(kWorkBufferSize);
  // The initiations are built before the timed loop, so the sender's own key exchanges stay out of
  // `cpu_s`. The fake clock is never advanced, so for the router all 20,000 arrive at the same
  // instant.
  for (std::uint32_t i = 0; i < kCount; ++i) {
    TunnelConfig c;
    c.private_key = key_of(1);
    c.peer_public = b_pub;
    // Distinct and never zero, with the low 8 bits left clear: the first tunnel gets 256, the
    // second 512.
    c.index = (i + 1) << 8;
    c.random = &random;
    c.mono_start = clock.steady_now();
    // Each initiation is one second later than the one before. WireGuard refuses an initiation
    // whose timestamp is not newer than the last accepted from that peer, so equal times would
    // turn the flood into replays.
    c.wall_start = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000 + i));
    Tunnel t(c);
    // A new tunnel has no session, so encapsulating a packet yields a handshake initiation instead
    // of data. The bytes are copied out because the next turn writes to the same buffer.
    const auto r = t.encapsulate(build_icmp_echo(kSelf, kPeer, 1, 1, {}), buf, clock.steady_now());
    initiations.emplace_back(r.data.begin(), r.data.end());
  }
  const Key32 sender = n.key.bytes;
  // The same bytes go with each initiation, which is what makes this a flood from a single source.
  const std::uint8_t source[] = {10, 0, 0, 1, 0x30, 0x39};
  for (auto _ : state) {
    const double t0 = thread_cpu_seconds();
    for (const auto& d : initiations) handle_wg_inbound(*b, sender, source, d);
    state.counters["cpu_s"] = thread_cpu_seconds() - t0;
    state.counters["responses"] = static_cast<double>(responses);
    state.counters["cookies"] = static_cast<double>(cookies);
  }
}
BENCHMARK(HandshakeFlood)->Iterations(1)->Unit(benchmark::kSecond);

void PacedHandshakeFlood(benchmark::State& state) {
  constexpr std::uint32_t kPerSecond = 20000;
  constexpr auto kFlood = std::chrono::seconds(2);
  // The flood sends 40,000 initiations in 2 s, so each of the 2,000 goes out 20 times.
  constexpr std::uint32_t kDistinct = 2000;  // replayed: past the limit none gets to the DH anyway
  const Key32 a_key = key_of(1), b_key = key_of(2), m_key = key_of(3);
  const Key32 a_pub = ts2021::x25519_public(a_key), b_pub = ts2021::x25519_public(b_key),
              m_pub = ts2021::x25519_public(m_key);
  const IpAddr kMallory = IpAddr::v4(100, 64, 0, 3);
  std::vector<Bytes> initiations;
  {
    base::FakeRandom random{7};
    Bytes buf(kWorkBufferSize);
    for (std::uint32_t i = 0; i < kDistinct; ++i) {
      TunnelConfig c;
      c.private_key = m_key;
      c.peer_public = b_pub;
      c.index = (i + 1) << 8;
      c.random = &random;
      c.mono_start = SteadyClock::now();
      // Timestamps rise by a second within one pass through the list and fall back when it starts
      // again, so later passes carry times older than ones already sent.
      c.wall_start = std::chrono::system_clock::now() + std::chrono::seconds(i);
      Tunnel t(c);
      const auto r = t.encapsulate(build_icmp_echo(kMallory, kSelf, 1, 1, {}), buf, c.mono_start);
      initiations.emplace_back(r.data.begin(), r.data.end());
    }
  }
  std::vector<double> rates, cores, idle_p99, flood_p99, ratios;
  for (auto _ : state) {
    // Each run builds new routers and measures idle and flood one after the other, so a ratio
    // compares two figures from the same run and no limiter state carries over to the next.
    for (int run = 0; run < 5; ++run) {
      // The honest peer's datagrams to and from the node; the node's answers
      // to mallory are counted only.
      std::mutex mu;
      std::deque<Bytes> to_a, to_b;
      // Atomic because b's send callback runs on whichever thread is calling b, and the flood has
      // its own thread.
      std::atomic<std::size_t> to_mallory{0};
      // Needs no lock: only a's delivery callback adds to it, and a is driven from the benchmark
      // thread alone.
      std::deque<std::uint16_t> replies;
      // The delivery callback does nothing with the packet, so the echo replies that ping waits
      // for come from the router itself.
      auto b = router_new(b_key, [&](const Key32& k, Bytes d) {
        // Answers to the flood leave before the lock is taken, so they neither contend with the
        // pings for `mu` nor fill the honest peer's queue.
        if (k == m_pub) {
          ++to_mallory;
          return true;
        }
        std::lock_guard lock(mu);
        to_a.push_back(std::move(d));
        return true;
      }, [](const Key32&, Bytes) { return true; });
      auto a = router_new(a_key, [&](const Key32&, Bytes d) {
        std::lock_guard lock(mu);
        to_b.push_back(std::move(d));
        return true;
      }, [&](const Key32&, Bytes p) {
        if (auto r = parse_icmp_echo_reply(p)) replies.push_back(r->sequence);
        return true;
      });
      const auto node = [](const Key32& priv, const char* addr) {
        control::Node n;
        n.key.bytes = ts2021::x25519_public(priv);
        n.addresses = {addr};
        n.allowed_ips = {addr};
        return n;
      };
      control::MapResponse bm, am;
      bm.node = node(b_key, "100.64.0.1/32");
      bm.peers = {node(a_key, "100.64.0.2/32"), node(m_key, "100.64.0.3/32")};
      // One rule with wildcard source and destination and the full port range, so the honest
      // peer's traffic is not narrowed by address or port.
      bm.packet_filter = std::vector<control::FilterRule>{{{"*"}, {{"*", {0, 65535}}}, {}}};
      am.node = node(a_key, "100.64.0.2/32");
      am.peers = {node(b_key, "100.64.0.1/32")};
      router_apply_netmap(*b, bm);
      router_apply_netmap(*a, am);
      const std::uint8_t a_source[] = {10, 0, 0, 2, 0x30, 0x39}, b_source[] = {10, 0, 0, 1, 0x30, 0x39};
      const std::uint8_t m_source[] = {10, 0, 0, 3, 0x30, 0x39};
      // One ping: its round trip, every datagram handed over on this thread.
      std::uint16_t seq = 0;
      // Moves one datagram per turn, those for b first, and looks for the reply only when both
      // queues are empty. The reply must carry this ping's sequence number, so a late answer to an
      // earlier, lost ping does not count.
      const auto ping = [&]() -> std::uint64_t {
        const auto t0 = SteadyClock::now();
        const std::uint16_t want = ++seq;
        (void)send_outbound_packet(*a, build_icmp_echo(IpAddr::v4(100, 64, 0, 2), kSelf, 9, want, {}));
        for (;;) {
          std::optional<Bytes> ab, ba;
          {
            // The lock covers only taking the datagram. Handling it runs a send callback that
            // locks `mu` again, and a std::mutex held across that call would deadlock.
            std::lock_guard lock(mu);
            if (!to_b.empty()) {
              ab = std::move(to_b.front());
              to_b.pop_front();
            } else if (!to_a.empty()) {
              ba = std::move(to_a.front());
              to_a.pop_front();
            }
          }
          if (ab) handle_wg_inbound(*b, a_pub, a_source, *ab);
          else if (ba) handle_wg_inbound(*a, b_pub, b_source, *ba);
          else if (!replies.empty() && replies.back() == want) break;
          else if (SteadyClock::now() - t0 > std::chrono::milliseconds(100)) return 100'000'000;  // lost
        }
        return static_cast<std::uint64_t>((SteadyClock::now() - t0).count());
      };
      (void)ping();  // the handshake
      // Keeps to an absolute schedule of one ping per millisecond. After a slow ping the next ones
      // start at once until it has caught up, so 2 s gives 2,000 samples however long they take.
      // With 20 lost pings at 100 ms each, element 1,980 is one of them and the p99 becomes 100
      // ms.
      const auto pings_for = [&](std::chrono::steady_clock::duration d) {
        std::vector<std::uint64_t> rtt;
        const auto end = SteadyClock::now() + d;
        for (auto next = SteadyClock::now(); next < end; next += std::chrono::milliseconds(1)) {
          std::this_thread::sleep_until(next);
          rtt.push_back(ping());
        }
        return rtt;
      };
      const auto idle = pings_for(kFlood);
      double flood_cpu = 0, flood_wall = 0;
      std::size_t sent = 0;
      std::thread flood([&] {
        const double c0 = thread_cpu_seconds();
        const auto t0 = SteadyClock::now();
        const auto gap = std::chrono::nanoseconds(1'000'000'000 / kPerSecond);
        // Steps through 40,000 planned times 50 µs apart, sleeping only when ahead. A slow router
        // does not reduce the number sent but stretches `flood_wall`: if they took 4 s, the
        // reported rate would be 10,000 a second.
        for (auto next = t0; next < t0 + kFlood; next += gap) {
          if (SteadyClock::now() < next) std::this_thread::sleep_until(next);
          handle_wg_inbound(*b, m_pub, m_source, initiations[sent % kDistinct]);
          ++sent;
        }
        flood_wall = std::chrono::duration<double>(SteadyClock::now() - t0).count();
        // Read inside the thread, since the clock counts only its caller.
        flood_cpu = thread_cpu_seconds() - c0;
      });
      std::vector<std::uint64_t> busy = pings_for(kFlood);
      // The thread writes `sent`, `flood_wall` and `flood_cpu` without a lock, so they may be read
      // only after this join.
      flood.join();
      rates.push_back(static_cast<double>(sent) / flood_wall);
      cores.push_back(flood_cpu / flood_wall);
      idle_p99.push_back(static_cast<double>(p99(idle)) / 1e3);
      flood_p99.push_back(static_cast<double>(p99(busy)) / 1e3);
      ratios.push_back(flood_p99.back() / std::max(idle_p99.back(), 1e-3));
      // Overwritten by each run, so the last run's count is reported, unlike the spreads below.
      state.counters["answers_to_mallory"] = static_cast<double>(to_mallory.load());
    }
  }
  pemvo::bench::put_spread(state.counters, "flood_rate", rates);
  pemvo::bench::put_spread(state.counters, "cpu_cores", cores);
  pemvo::bench::put_spread(state.counters, "rtt_p99_idle_us", idle_p99);
  pemvo::bench::put_spread(state.counters, "rtt_p99_flood_us", flood_p99);
  pemvo::bench::put_spread(state.counters, "rtt_ratio", ratios);
}
BENCHMARK(PacedHandshakeFlood)->Iterations(1)->Unit(benchmark::kSecond);

// The stack's link: counts the resets sent to the barrier port.
class CountingLink final : public StackLink {
 public:
  std::vector<IpAddr> own_addresses() const override { return {kSelf}; }
  // Called by the stack for each packet it sends. A packet that does not parse is ignored and
  // still reported as sent.
  base::Status send_packet(std::span<const std::uint8_t> packet) override {
    auto s = test::read_segment(packet);
    if (!s) return {};
    {
      std::lock_guard lock(mu_);
      // The barrier SYN went to this port, so the answer to it has the port as its source.
      if (s->sport == kBarrierPort) ++barriers_;
      if (s->flags == (test::kSyn | test::kAck)) synacks_.push_back(*s);
    }
    // Wakes the waiter for any parsed packet, whether or not it is the one wanted, which is why
    // both waits below check their condition again. The benchmark awaits only one of them at a
    // time, so one wake-up is enough.
    arrived_.notify_one();
    return {};
  }
  // Hands out SYN-ACKs in order of arrival without looking at their ports, so the caller must open
  // connections one at a time. The lock is released before the coroutine suspends.
  base::Task<Segment> synack() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!synacks_.empty()) {
          Segment s = synacks_.front();
          synacks_.pop_front();
          co_return s;
        }
      }
      co_await arrived_.wait();
    }
  }
  // `n` is a total since the link was created, not a number of further resets: the third barrier
  // waits for 3.
  base::Task<void> barrier_reached(std::size_t n) {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (barriers_ >= n) co_return;
      }
      co_await arrived_.wait();
    }
  }
  static constexpr std::uint16_t kBarrierPort = 61000;

 private:
  std::mutex mu_;
  std::size_t barriers_ = 0;
  std::deque<Segment> synacks_;
  base::Notify arrived_;
};

// Adds user and system time of all threads in the process, so the stack's work counts on whichever
// thread it runs. The cost of building the test segments is included too.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Adds the bytes in use in malloc's arenas to those in blocks it mapped separately, so large
// buffers are not missed. It covers the whole process, and only differences between two readings
// mean something.
std::size_t heap_in_use() {
  const auto m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

void OutOfOrder16(benchmark::State& state) {
  constexpr std::uint16_t kPort = 5000;
  constexpr std::size_t kConns = 16;
  constexpr std::uint32_t kSegments = 32000;  // every other byte of a 64 KiB window
  for (auto _ : state) {
    base::Runtime rt;
    base::CancelToken cancel;
    auto link = std::make_shared<CountingLink>();
    auto handle = netstack_start(rt.executor(), link, false, cancel);
    // The coroutine uses the captures of a temporary lambda. That lambda lives until the end of
    // this full expression, and block_on does not return before the coroutine is done.
    rt.block_on([&]() -> base::Task<void> {
      auto listener = co_await netstack_listen(handle, kPort);
      if (!listener) co_return;
      // Holds the accepted streams until the coroutine ends, so the connections stay open through
      // both measurements.
      std::vector<NetstackStream> streams;
      std::size_t barriers = 0;
      std::uint16_t barrier_sport = 1;
      // A SYN to a port without a listener draws a reset, and its arrival shows that the stack has
      // worked through the queue up to that SYN. Each barrier uses a new source port, so it is
      // never taken for a repeat of an earlier one; the two runs need 2,000.
      const auto barrier = [&]() -> base::Task<void> {
        netstack_inject_packet(handle, test::build_segment(Segment{kPeer, kSelf, barrier_sport++,
                                                                   CountingLink::kBarrierPort, 1, 0, test::kSyn, {}}));
        co_await link->barrier_reached(++barriers);
      };
      // Opens kConns connections from `base_port` on; their acknowledgement numbers.
      const auto open = [&](std::uint16_t base_port) -> base::Task<std::vector<std::uint32_t>> {
        std::vector<std::uint32_t> acks;
        for (std::uint16_t i = 0; i < kConns; ++i) {
          const auto sport = static_cast<std::uint16_t>(base_port + i);
          netstack_inject_packet(handle, test::build_segment(Segment{kPeer, kSelf, sport, kPort, 1000, 0, test::kSyn, {}}));
          const Segment sa = co_await link->synack();
          netstack_inject_packet(handle,
                                 test::build_segment(Segment{kPeer, kSelf, sport, kPort, 1001, sa.seq + 1, test::kAck, {}}));
          auto s = co_await listener->receive();
          if (s) streams.push_back(std::move(*s));
          // A SYN takes up one sequence number, so the first byte expected from the stack's side
          // is seq + 1. In the same way the client's SYN at 1000 puts its first data byte at 1001.
          acks.push_back(sa.seq + 1);
        }
        co_return acks;
      };
      // Sends kSegments 1-byte segments on each connection, in rounds that
      // fit the command queue; the CPU this took.
      const auto run = [&](std::uint16_t base_port, const std::vector<std::uint32_t>& acks,
                           bool in_order) -> base::Task<double> {
        const double t0 = cpu_seconds();
        // A round is 16 × 32 = 512 segments and one barrier SYN, and the next round starts only
        // once these are processed.
        for (std::uint32_t from = 0; from < kSegments; from += 32) {
          for (std::uint16_t c = 0; c < kConns; ++c)
            for (std::uint32_t i = from; i < from + 32; ++i) {
              // In order, the bytes are 1001, 1002, 1003 and so on. Out of order they are 1002,
              // 1004 up to 65000: 1001 never comes, so nothing can be delivered, and no two
              // segments touch, so none can be merged with a neighbour.
              const std::uint32_t seq = in_order ? 1001 + i : 1002 + 2 * i;
              netstack_inject_packet(handle, test::build_segment(Segment{kPeer, kSelf,
                                                                         static_cast<std::uint16_t>(base_port + c),
                                                                         kPort, seq, acks[c], test::kAck, Bytes{'x'}}));
            }
          co_await barrier();
        }
        // Both modes build and inject the same number of segments and barriers, so this shared
        // cost is in both figures and pulls their ratio towards 1.
        co_return cpu_seconds() - t0;
      };
      const auto in_acks = co_await open(20000);
      const double in_cpu = co_await run(20000, in_acks, true);
      const auto ooo_acks = co_await open(30000);
      // Read after the handshakes, so the connections themselves and whatever the in-order run
      // left allocated are not charged to the held-back segments.
      const std::size_t heap0 = heap_in_use();
      const double ooo_cpu = co_await run(30000, ooo_acks, false);
      const std::size_t heap1 = heap_in_use();
      // The sizes are unsigned, so if the heap shrank a plain subtraction would wrap to a huge
      // number; growth is reported as 0 instead.
      const double grown = heap1 > heap0 ? static_cast<double>(heap1 - heap0) : 0.0;
      state.counters["heap_total"] = grown;
      state.counters["heap_per_conn"] = grown / kConns;
      state.counters["cpu_in_order_s"] = in_cpu;
      state.counters["cpu_out_of_order_s"] = ooo_cpu;
      state.counters["cpu_ratio"] = ooo_cpu / std::max(in_cpu, 1e-9);
    }());
    // Tells the stack to stop while the runtime it runs on still exists, as `rt` is destroyed at
    // the end of this iteration.
    cancel.cancel();
  }
}
BENCHMARK(OutOfOrder16)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
