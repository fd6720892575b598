// Decoding network-map messages of 1,000 and 10,000 peers into MapResponse,
// against nlohmann::json::parse of the same bytes (the anchor) and simdjson's
// DOM parse (the ceiling: it builds no owned records). The zstd cases compare
// decode_map_message on a compressed message with zstd decompression plus
// nlohmann::json::parse. At the end the ratios (anchor time / ours) are
// printed, and the live-heap peak of our decode as a multiple of the text
// (for zstd also the decoders' own memory, which zstd takes with malloc
// outside the counted heap: at most two live at once, while a peer list is
// counted ahead).
#include <benchmark/benchmark.h>
#include <malloc.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_estimateDStreamSize_fromFrame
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
#include "../support/map_text.h"
#include "../support/ratio_reporter.h"

namespace {

namespace control = pemvo::control;
namespace json = pemvo::base::json;
using Bytes = std::vector<uint8_t>;

using pemvo::bench::map_text;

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
  double decoders = 0;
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
    use.decoders =
        2.0 * static_cast<double>(ZSTD_estimateDStreamSize_fromFrame(message.data() + 4,
                                                                     message.size() - 4)) /
        size;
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
    std::printf("10000 peers, %s: live-heap peak %.2fx the JSON text, result keeps %.2fx",
                compressed ? "zstd" : "plain", use.peak, use.kept);
    if (compressed) {
      std::printf("; with the two decoders' %.2fx at most %.2fx", use.decoders,
                  use.peak + use.decoders);
    }
    std::printf(" (goal: at most 3x)\n");
  }
  benchmark::Shutdown();
  return 0;
}
