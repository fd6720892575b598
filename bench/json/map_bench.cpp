// Decoding network-map messages of 1,000 and 10,000 peers into MapResponse,
// against nlohmann::json::parse of the same bytes (the anchor) and simdjson's
// DOM parse (the ceiling: it builds no owned records). The zstd cases compare
// decode_map_message on a compressed message with zstd decompression plus
// nlohmann::json::parse. At the end the ratios (anchor time / ours) are
// printed, and the live-heap peak of our decode as a multiple of the text.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <zstd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <simdjson.h>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_write.h"
#include "control/wire.h"

#include "../support/counting_heap.h"
#include "../support/ratio_reporter.h"

namespace {

namespace control = pemvo::control;
namespace json = pemvo::base::json;
using Bytes = std::vector<uint8_t>;

std::string hex_of(uint64_t seed) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(64, '0');
  for (size_t i = 0; i < out.size(); ++i) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    out[i] = kDigits[seed >> 60];
  }
  return out;
}

// A map message whose peers look like real ones: three keys, two addresses,
// four endpoints, Hostinfo with Services, a CapMap.
std::string map_text(int peers) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.member("ControlTime", "2026-12-14T17:00:00.123456789Z");
  w.key("Node").begin_object().member("ID", int64_t{1}).member("Key", "nodekey:" + hex_of(1))
      .end_object();
  w.key("Peers").begin_array();
  for (int i = 0; i < peers; ++i) {
    const auto id = static_cast<uint64_t>(i + 2);
    const std::string n = std::to_string(i);
    const std::string a = std::to_string(i / 250 % 250), b = std::to_string(i % 250);
    w.begin_object();
    w.member("ID", static_cast<int64_t>(id));
    w.member("StableID", "n" + hex_of(id).substr(0, 12) + "CNTRL");
    w.member("Name", "host-" + n + ".tail1234.ts.net.");
    w.member("User", int64_t{100 + i % 7});
    w.member("Key", "nodekey:" + hex_of(id * 3));
    w.member("KeyExpiry", "2027-06-12T10:11:12Z");
    w.member("Machine", "mkey:" + hex_of(id * 3 + 1));
    w.member("DiscoKey", "discokey:" + hex_of(id * 3 + 2));
    w.key("Addresses").begin_array().string("100.64." + a + "." + b + "/32")
        .string("fd7a:115c:a1e0::" + n + "/128").end_array();
    w.key("AllowedIPs").begin_array().string("100.64." + a + "." + b + "/32")
        .string("fd7a:115c:a1e0::" + n + "/128").end_array();
    w.key("Endpoints").begin_array()
        .string("198.51." + a + "." + b + ":41641")
        .string("192.168.1." + b + ":41641")
        .string("[2001:db8:" + n + "::1]:41641")
        .string("[fe80::1%2]:41641")
        .end_array();
    w.member("DERP", "127.3.3.40:" + std::to_string(1 + i % 20));
    w.member("HomeDERP", int64_t{1 + i % 20});
    w.key("Hostinfo").begin_object()
        .member("IPNVersion", "1.76.6-t1234abcd")
        .member("OS", i % 2 ? "windows" : "linux")
        .member("Hostname", "host-" + n)
        .key("Services").begin_array()
        .begin_object().member("Proto", "peerapi4").member("Port", int64_t{41642}).end_object()
        .begin_object().member("Proto", "peerapi6").member("Port", int64_t{41642}).end_object()
        .end_array()
        .end_object();
    w.member("Created", "2026-01-02T03:04:05.5+08:00");
    w.member("LastSeen", "2026-12-14T16:59:00Z");
    w.member("Online", i % 3 != 0);
    w.member("MachineAuthorized", true);
    w.key("CapMap").begin_object()
        .key("https://tailscale.com/cap/file-sharing").begin_array().end_array()
        .key("https://example.com/cap/x").begin_array().begin_object().member("v", int64_t{1})
        .end_object().end_array()
        .end_object();
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

const std::string& text_for(int peers) {
  static std::map<int, std::string> cache;
  auto it = cache.find(peers);
  if (it == cache.end()) it = cache.emplace(peers, map_text(peers)).first;
  return it->second;
}

Bytes compress(const std::string& text) {
  Bytes out(ZSTD_compressBound(text.size()));
  const size_t n = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3);
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

Bytes framed(const Bytes& payload) {
  const auto n = static_cast<uint32_t>(payload.size());
  Bytes out = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
               static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

const Bytes& zstd_message_for(int peers) {
  static std::map<int, Bytes> cache;
  auto it = cache.find(peers);
  if (it == cache.end()) it = cache.emplace(peers, framed(compress(text_for(peers)))).first;
  return it->second;
}

void set_rate(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

void ours(benchmark::State& state) {
  const std::string& text = text_for(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto m = control::parse_map_response(text);
    if (!m.ok()) state.SkipWithError(m.error().message().c_str());
    benchmark::DoNotOptimize(m);
  }
  set_rate(state, text.size());
}

void nlohmann_parse(benchmark::State& state) {
  const std::string& text = text_for(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  set_rate(state, text.size());
}

void simdjson_dom(benchmark::State& state) {
  const std::string& text = text_for(static_cast<int>(state.range(0)));
  simdjson::padded_string padded(text);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    auto doc = parser.parse(padded);
    if (doc.error()) state.SkipWithError("simdjson failed");
    benchmark::DoNotOptimize(doc);
  }
  set_rate(state, text.size());
}

void ours_zstd(benchmark::State& state) {
  const Bytes& message = zstd_message_for(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto m = control::decode_map_message(message);
    if (!m.ok() || !m->has_value()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(m);
  }
  set_rate(state, text_for(static_cast<int>(state.range(0))).size());
}

void zstd_then_nlohmann(benchmark::State& state) {
  const Bytes& message = zstd_message_for(static_cast<int>(state.range(0)));
  const size_t size = text_for(static_cast<int>(state.range(0))).size();
  for (auto _ : state) {
    std::string text(size, '\0');
    const size_t n =
        ZSTD_decompress(text.data(), text.size(), message.data() + 4, message.size() - 4);
    if (ZSTD_isError(n)) state.SkipWithError("zstd failed");
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  set_rate(state, size);
}

BENCHMARK(nlohmann_parse)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(ours)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(simdjson_dom)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(zstd_then_nlohmann)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(ours_zstd)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Live heap of one decode, as multiples of the JSON text's size: the peak
// during the decode and what the result keeps. The input (text or compressed
// message) exists before counting starts.
struct HeapUse {
  double peak = 0;
  double kept = 0;
};

HeapUse heap_use(int peers, bool compressed) {
  const std::string& text = text_for(peers);
  const Bytes& message = zstd_message_for(peers);
  const auto size = static_cast<double>(text.size());
  HeapUse use;
  g_live = 0;
  g_peak = 0;
  g_counting = true;
  if (compressed) {
    auto m = control::decode_map_message(message);
    use.kept = static_cast<double>(g_live.load()) / size;
    benchmark::DoNotOptimize(m);
  } else {
    auto m = control::parse_map_response(text);
    use.kept = static_cast<double>(g_live.load()) / size;
    benchmark::DoNotOptimize(m);
  }
  g_counting = false;
  use.peak = static_cast<double>(g_peak.load()) / size;
  return use;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  pemvo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (int peers : {1000, 10000}) {
    const std::string n = "/" + std::to_string(peers);
    const double o = reporter.time("ours" + n), a = reporter.time("nlohmann_parse" + n);
    const double s = reporter.time("simdjson_dom" + n);
    const double oz = reporter.time("ours_zstd" + n), az = reporter.time("zstd_then_nlohmann" + n);
    std::printf("%5d peers (%zu bytes): nlohmann/ours %.2fx, simdjson/ours %.2fx, "
                "zstd+nlohmann/ours_zstd %.2fx\n",
                peers, text_for(peers).size(), o > 0 ? a / o : 0, o > 0 ? s / o : 0,
                oz > 0 ? az / oz : 0);
  }
  for (bool compressed : {false, true}) {
    const HeapUse use = heap_use(10000, compressed);
    std::printf("10000 peers, %s: live-heap peak %.2fx the JSON text, result keeps %.2fx\n",
                compressed ? "zstd" : "plain", use.peak, use.kept);
  }
  benchmark::Shutdown();
  return 0;
}
