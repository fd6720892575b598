// The engine's data path against the AEAD floor, and the router's memory
// per peer.
//
//   wg_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//
// Anchors, measured in the same run:
//   - EvpSealLoop/1280 and EvpOpenLoop/1280: OpenSSL's EVP ChaCha20-Poly1305
//     one packet at a time, as any per-packet design must: a fresh nonce,
//     update, final and the tag for each 1,280-byte packet. Encapsulate/1280
//     and Decapsulate/1280 are printed at the end as ratios to these (goal
//     ≥ 0.9 each), median of the repetitions with the least and most.
//   - `openssl speed -evp chacha20-poly1305 -bytes 1280` as a second line
//     (`vs_openssl`): it streams one long buffer with no per-packet nonce,
//     final step or tag, so it is a ceiling no per-packet design reaches.
// RouterMemory reports `bytes_per_peer` with 10,000 peers applied, each
// after a completed handshake and with nothing queued (goal ≤ 8,192).
// RouterSend/10000 against RouterSend/1: the router's send path (route
// lookup and encapsulation) with 10,000 peers, each with its own prefix,
// over the same with one peer (goal ≤ 1.2).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <regex>
#include <string>
#include <vector>

#include "wg/packet.h"
#include "wg/router.h"
#include "wg/tunnel.h"

#include "../support/ratio_reporter.h"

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

// The per-packet floor: the EVP calls a per-packet sealer cannot avoid.
struct EvpLoop {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes in = Bytes(kPacket + 16, 0x5A), out = Bytes(kPacket + 16);
  EvpLoop(bool encrypt) {
    const Key32 key = key_of(3);
    if (EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1)
      ctx = nullptr;
  }
  ~EvpLoop() { EVP_CIPHER_CTX_free(ctx); }
  bool seal(std::uint64_t n) {
    const auto nonce = pemvo::ts2021::nonce_le(n);
    int len = 0;
    return EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
           EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(kPacket)) == 1 &&
           EVP_EncryptFinal_ex(ctx, out.data() + kPacket, &len) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + kPacket) == 1;
  }
  bool open(std::uint64_t n) {
    const auto nonce = pemvo::ts2021::nonce_le(n);
    int len = 0;
    std::uint8_t scratch[16];
    return EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
           EVP_DecryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(kPacket)) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, in.data() + kPacket) == 1 &&
           EVP_DecryptFinal_ex(ctx, scratch, &len) == 1;
  }
};

void EvpSealLoop(benchmark::State& state) {
  EvpLoop e(true);
  std::uint64_t n = 0;
  Clock::duration spent{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!e.seal(n++)) state.SkipWithError("seal failed");
    spent += Clock::now() - t0;
    benchmark::DoNotOptimize(e.out.data());
  }
  report_ratio(state, spent);
}

void EvpOpenLoop(benchmark::State& state) {
  // Packets sealed ahead, each under its own nonce, opened in turn.
  constexpr std::size_t kWindow = 256;
  EvpLoop sealer(true), e(false);
  std::vector<Bytes> sealed;
  for (std::size_t i = 0; i < kWindow; ++i) {
    if (!sealer.seal(i)) state.SkipWithError("seal failed");
    sealed.push_back(sealer.out);
  }
  std::uint64_t n = 0;
  Clock::duration spent{};
  for (auto _ : state) {
    const std::size_t i = n++ % kWindow;
    std::memcpy(e.in.data(), sealed[i].data(), e.in.size());
    const auto t0 = Clock::now();
    if (!e.open(i)) state.SkipWithError("open failed");
    spent += Clock::now() - t0;
    benchmark::DoNotOptimize(e.out.data());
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

// Carries what the router sent to `counterpart` and its answers back until
// neither has more to say (a handshake and the packet that waited for it).
void exchange(WgRouter& router, Tunnel& counterpart, std::deque<std::pair<Key32, Bytes>>& out, Bytes& buf,
              const pemvo::base::FakeClock& clock) {
  while (!out.empty()) {
    auto [key, d] = std::move(out.front());
    out.pop_front();
    auto r = counterpart.decapsulate({}, d, buf, clock.steady_now());
    while (r.kind == TunnResultKind::WriteToNetwork) {
      handle_wg_inbound(router, key, key, r.data);
      r = counterpart.decapsulate({}, {}, buf, clock.steady_now());
    }
  }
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
        [](const Key32&, Bytes) { return true; }, clock, random);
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
      exchange(*router, counterpart, out, buf, clock);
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

// Sends 1,280-byte packets to the last peer of a map of `range(0)` peers.
void RouterSend(benchmark::State& state) {
  const int peers = static_cast<int>(state.range(0));
  pemvo::base::FakeClock clock;
  pemvo::base::FakeRandom random{7};
  const Key32 own = key_of(0xEE);
  std::deque<std::pair<Key32, Bytes>> out;
  bool keep = true;  // until the handshake is done
  auto router = router_new(
      own,
      [&](const Key32& k, Bytes d) {
        if (keep) out.emplace_back(k, std::move(d));
        return true;
      },
      [](const Key32&, Bytes) { return true; }, clock, random);
  pemvo::control::MapResponse map;
  Key32 target_secret{};
  for (int i = 0; i < peers; ++i) {
    Key32 secret{};
    random.fill(secret);
    pemvo::control::Node n;
    n.name = "peer-" + std::to_string(i);
    n.key.bytes = pemvo::ts2021::x25519_public(secret);
    n.allowed_ips = {"10." + std::to_string(i >> 8) + "." + std::to_string(i & 0xFF) + ".0/24"};
    map.peers.push_back(std::move(n));
    target_secret = secret;
  }
  router_apply_netmap(*router, map);
  const int last = peers - 1;
  const auto dst = IpAddr::v4(10, static_cast<std::uint8_t>(last >> 8), static_cast<std::uint8_t>(last & 0xFF), 1);
  TunnelConfig c;
  c.private_key = target_secret;
  c.peer_public = pemvo::ts2021::x25519_public(own);
  c.index = 0x7F000000;
  c.random = &random;
  c.mono_start = clock.steady_now();
  Tunnel counterpart(c);
  Bytes buf(kWorkBufferSize);
  // An echo reply is routed and sent but never recorded as a flow.
  const auto packet =
      *build_icmp_echo_reply(build_icmp_echo(dst, IpAddr::v4(100, 64, 0, 1), 1, 1, Bytes(kPacket - 28, 0x5A)));
  (void)send_outbound_packet(*router, packet);
  exchange(*router, counterpart, out, buf, clock);
  keep = false;
  for (auto _ : state) {
    if (!send_outbound_packet(*router, packet).ok()) state.SkipWithError("send failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacket));
}

BENCHMARK(SealOnly)->Name("SealOnly/1280");
BENCHMARK(EvpSealLoop)->Name("EvpSealLoop/1280");
BENCHMARK(EvpOpenLoop)->Name("EvpOpenLoop/1280");
BENCHMARK(Encapsulate)->Name("Encapsulate/1280");
BENCHMARK(Decapsulate)->Name("Decapsulate/1280");
BENCHMARK(RouterMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(RouterSend)->Arg(1)->Arg(10000);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  pemvo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  using R = pemvo::bench::RatioReporter;
  std::printf("encapsulate / per-packet EVP seal loop: %s wall, %s CPU (goal >= 0.9)\n",
              R::text(reporter.speed_ratio("Encapsulate/1280", "EvpSealLoop/1280")).c_str(),
              R::text(reporter.cpu_speed_ratio("Encapsulate/1280", "EvpSealLoop/1280")).c_str());
  std::printf("decapsulate / per-packet EVP open loop: %s wall, %s CPU (goal >= 0.9)\n",
              R::text(reporter.speed_ratio("Decapsulate/1280", "EvpOpenLoop/1280")).c_str(),
              R::text(reporter.cpu_speed_ratio("Decapsulate/1280", "EvpOpenLoop/1280")).c_str());
  {
    // Per-packet time with 10,000 peers over that with one.
    std::vector<double> one, many;
    for (double t : reporter.times_of("RouterSend/1")) one.push_back(t);
    for (double t : reporter.times_of("RouterSend/10000")) many.push_back(t);
    std::printf("router send path, 10,000 peers / 1 peer: %s (goal <= 1.2)\n",
                R::text(R::spread(many, one)).c_str());
  }
  std::printf("second line, over openssl speed's stream: encapsulate %s, decapsulate %s\n",
              R::text(reporter.counter("Encapsulate/1280", "vs_openssl")).c_str(),
              R::text(reporter.counter("Decapsulate/1280", "vs_openssl")).c_str());
  benchmark::Shutdown();
  return 0;
}
