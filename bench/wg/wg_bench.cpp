// The engine's data path against the AEAD ceiling, and the router's memory
// per peer.
//
// Encapsulate/1280 and Decapsulate/1280 report `vs_openssl`: the engine's
// bytes per second over `openssl speed -evp chacha20-poly1305 -bytes 1280`,
// measured by this program at start-up (goal ≥ 0.8). RouterMemory reports
// `bytes_per_peer` with 10,000 peers applied, each after a completed
// handshake and with nothing queued (goal ≤ 8,192).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <regex>
#include <string>
#include <vector>

#include "wg/packet.h"
#include "wg/router.h"
#include "wg/tunnel.h"

namespace {

using namespace pemvo::wg;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPacket = 1280;

// Bytes per second that openssl reaches for the same AEAD and size.
double openssl_ceiling() {
  static const double bps = [] {
    std::string out;
    if (FILE* p = popen("openssl speed -evp chacha20-poly1305 -bytes 1280 -seconds 2 2>/dev/null", "r")) {
      char buf[4096];
      std::size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      pclose(p);
    }
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(R"(ChaCha20-Poly1305\s+([0-9.]+)k)"))) return 0.0;
    return std::stod(m[1]) * 1000.0;
  }();
  return bps;
}

Key32 key_of(std::uint8_t seed) {
  Key32 k{};
  k.fill(seed);
  return k;
}

struct Pair {
  pemvo::base::FakeRandom random{9};
  TimePoint now = TimePoint{} + std::chrono::hours(1);
  std::unique_ptr<Tunnel> a, b;
  Bytes buf = Bytes(kWorkBufferSize);
  Bytes packet;

  Pair() {
    a = make(1, 2);
    b = make(2, 1);
    Bytes p(kPacket - 28, 0x5A);
    packet = build_icmp_echo(IpAddr::v4(10, 0, 0, 1), IpAddr::v4(10, 0, 0, 2), 1, 1, p);
    // Handshake; the queued packet confirms the keys.
    Bytes init = take(a->encapsulate(packet, buf, now));
    Bytes resp = take(b->decapsulate({}, init, buf, now));
    Bytes data = take(a->decapsulate({}, resp, buf, now));
    (void)b->decapsulate({}, data, buf, now);
  }
  std::unique_ptr<Tunnel> make(std::uint8_t self, std::uint8_t peer) {
    TunnelConfig c;
    c.private_key = key_of(self);
    c.peer_public = pemvo::ts2021::x25519_public(key_of(peer));
    c.index = static_cast<std::uint32_t>(self) << 8;
    c.random = &random;
    c.mono_start = now;
    return std::make_unique<Tunnel>(c);
  }
  static Bytes take(const TunnResult& r) { return Bytes(r.data.begin(), r.data.end()); }
};

void report_ratio(benchmark::State& state, Clock::duration spent) {
  const double secs = std::chrono::duration<double>(spent).count();
  const double bps = secs > 0 ? static_cast<double>(state.iterations()) * kPacket / secs : 0;
  const double ceiling = openssl_ceiling();
  state.counters["openssl_MBps"] = ceiling / 1e6;
  state.counters["vs_openssl"] = ceiling > 0 ? bps / ceiling : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacket));
}

// The AEAD wrapper alone, the floor under both engine paths.
void SealOnly(benchmark::State& state) {
  pemvo::ts2021::ChaChaPoly aead(key_of(3));
  Bytes in(kPacket, 0x5A), out(kPacket + 16);
  std::uint64_t n = 0;
  Clock::duration spent{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!aead.seal(pemvo::ts2021::nonce_le(n++), {}, in, out)) state.SkipWithError("seal failed");
    spent += Clock::now() - t0;
    benchmark::DoNotOptimize(out.data());
  }
  report_ratio(state, spent);
}

void Encapsulate(benchmark::State& state) {
  Pair p;
  Clock::duration spent{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto r = p.a->encapsulate(p.packet, p.buf, p.now);
    spent += Clock::now() - t0;
    if (r.kind != TunnResultKind::WriteToNetwork) state.SkipWithError("encapsulate failed");
    benchmark::DoNotOptimize(r.data.data());
  }
  report_ratio(state, spent);
}

void Decapsulate(benchmark::State& state) {
  Pair p;
  // Datagrams are made ahead in windows the replay check accepts in order.
  constexpr std::size_t kWindow = 2048;
  std::vector<Bytes> window;
  std::size_t next = kWindow;
  Clock::duration spent{};
  for (auto _ : state) {
    if (next == kWindow) {
      state.PauseTiming();
      window.clear();
      for (std::size_t i = 0; i < kWindow; ++i) window.push_back(Pair::take(p.a->encapsulate(p.packet, p.buf, p.now)));
      next = 0;
      state.ResumeTiming();
    }
    const auto t0 = Clock::now();
    auto r = p.b->decapsulate({}, window[next++], p.buf, p.now);
    spent += Clock::now() - t0;
    if (r.kind != TunnResultKind::WriteToTunnelV4) state.SkipWithError("decapsulate failed");
    benchmark::DoNotOptimize(r.data.data());
  }
  report_ratio(state, spent);
}

// The router's heap growth for 10,000 peers, each with finished keys.
void RouterMemory(benchmark::State& state) {
  constexpr int kPeers = 10000;
  for (auto _ : state) {
    pemvo::base::FakeClock clock;
    pemvo::base::FakeRandom random{5};
    const Key32 own = key_of(0xEE);
    std::deque<std::pair<Key32, Bytes>> out;
    const auto before = mallinfo2().uordblks;
    auto router = router_new(
        own,
        [&](const Key32& k, Bytes d) {
          out.emplace_back(k, std::move(d));
          return true;
        },
        [](Bytes) { return true; }, clock, random);
    pemvo::control::MapResponse map;
    std::vector<Key32> secrets(kPeers);
    for (int i = 0; i < kPeers; ++i) {
      random.fill(secrets[i]);
      pemvo::control::Node n;
      n.name = "peer-" + std::to_string(i);
      n.key.bytes = pemvo::ts2021::x25519_public(secrets[i]);
      n.allowed_ips = {"10." + std::to_string(i >> 8) + "." + std::to_string(i & 0xFF) + ".1/32"};
      map.peers.push_back(std::move(n));
    }
    router_apply_netmap(*router, map);
    map = {};
    Bytes buf(kWorkBufferSize);
    for (int i = 0; i < kPeers; ++i) {
      TunnelConfig c;
      c.private_key = secrets[i];
      c.peer_public = pemvo::ts2021::x25519_public(own);
      c.index = 0x7F000000;
      c.random = &random;
      c.mono_start = clock.steady_now();
      Tunnel counterpart(c);
      const auto dst = IpAddr::v4(10, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i & 0xFF), 1);
      // An echo reply: routed and sent, never recorded as a flow.
      auto reply = *build_icmp_echo_reply(build_icmp_echo(dst, IpAddr::v4(100, 64, 0, 1), 1, 1, {}));
      (void)send_outbound_packet(*router, reply);
      while (!out.empty()) {
        auto [key, d] = std::move(out.front());
        out.pop_front();
        auto r = counterpart.decapsulate({}, d, buf, clock.steady_now());
        while (r.kind == TunnResultKind::WriteToNetwork) {
          handle_wg_inbound(*router, key, key, r.data);
          r = counterpart.decapsulate({}, {}, buf, clock.steady_now());
        }
      }
    }
    const auto stats = router_peer_stats(*router);
    int keyed = 0;
    for (const auto& s : stats) keyed += s.last_handshake_age.has_value();
    if (keyed != kPeers) state.SkipWithError("not every peer finished its handshake");
    const auto after = mallinfo2().uordblks;
    state.counters["bytes_per_peer"] = static_cast<double>(after - before) / kPeers;
    benchmark::DoNotOptimize(router.get());
  }
}

BENCHMARK(SealOnly)->Name("SealOnly/1280");
BENCHMARK(Encapsulate)->Name("Encapsulate/1280");
BENCHMARK(Decapsulate)->Name("Decapsulate/1280");
BENCHMARK(RouterMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
