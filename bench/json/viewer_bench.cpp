// The viewer's page texts and one hostile host message:
// - reading command texts (mouse, key, a 1 MiB clipboard) into Command,
//   against nlohmann::json::parse plus get of the same fields (the anchor);
// - a mouse command read, translated and sealed for the host;
// - writing a 1 MiB chunk event, base64 included, against nlohmann building
//   and dumping the same object (the anchor), with the peak extra heap;
// - a MultiClipboards of 10,000 tiny entries that each expand to 16 MiB of
//   text that is not UTF-8, with the peak heap of handling it.
// At the end the ratios (anchor time / ours) and the heap figures are printed.
#include <benchmark/benchmark.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_estimateDStreamSize_fromFrame
#include <zstd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "rd_core/crypto.h"
#include "rd_core/exchange_rules.h"
#include "rd_rules/messages.h"
#include "rd_viewer/command.h"
#include "rd_viewer/event.h"
#include "rd_viewer/viewer.h"

#include "../support/counting_heap.h"
#include "../support/ratio_reporter.h"

namespace {

namespace rv = pemvo::rd_viewer;
namespace rc = pemvo::rd_core;
namespace rp = pemvo::rd_proto;

const std::string kMouse = R"({"t":"mouse","mask":2,"x":1024,"y":-300,"ctrl":true})";
const std::string kKey = R"({"t":"key","down":true,"scancode":57437,"caps":false,"num":true})";

const std::string& clipboard_text() {
  static const std::string text = [] {
    std::string body;
    for (size_t i = 0; body.size() < (1u << 20); ++i) body += "line " + std::to_string(i) + "\\n";
    body.resize(1u << 20);
    if (body.back() == '\\') body.back() = 'x';
    return R"({"t":"clipboard","text":")" + body + R"("})";
  }();
  return text;
}

const std::string& text_of(int which) {
  switch (which) {
    case 0: return kMouse;
    case 1: return kKey;
    default: return clipboard_text();
  }
}

// The anchor: nlohmann's parse, then the fields the command reader reads.
rv::Command nlohmann_command(const std::string& text) {
  const auto j = nlohmann::json::parse(text);
  const std::string t = j.at("t").get<std::string>();
  if (t == "mouse") {
    return rv::command::Mouse{j.at("mask").get<int32_t>(), j.at("x").get<int32_t>(),
                              j.at("y").get<int32_t>(), j.value("alt", false),
                              j.value("ctrl", false), j.value("shift", false),
                              j.value("meta", false)};
  }
  if (t == "key") {
    return rv::command::Key{j.at("down").get<bool>(), j.at("scancode").get<uint32_t>(),
                            j.value("caps", false), j.value("num", false)};
  }
  return rv::command::Clipboard{j.at("text").get<std::string>()};
}

void read_nlohmann(benchmark::State& state) {
  const std::string& text = text_of(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann_command(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void read_ours(benchmark::State& state) {
  const std::string& text = text_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto c = rv::deserialize_command(text);
    if (!c.ok()) state.SkipWithError(c.error().message().c_str());
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void mouse_to_sealed_frame(benchmark::State& state) {
  rv::ViewerSession s;
  s.state = rv::ViewerState::LoggedIn;
  s.peer_platform = "Windows";
  s.send_key.emplace(rc::Key32{1, 2, 3});
  for (auto _ : state) {
    auto c = rv::deserialize_command(kMouse);
    auto out = rv::on_command(s, *c);
    benchmark::DoNotOptimize(out);
  }
}

const std::vector<uint8_t>& chunk_bytes() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(1u << 20);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
    return b;
  }();
  return bytes;
}

std::string chunk_ours() {
  return rv::serialize_event(
      rv::event::File{rc::ft::ChunkEvent{7, rc::encode_base64(chunk_bytes())}});
}

std::string chunk_nlohmann() {
  nlohmann::json j = {{"type", "file"},
                      {"event", {{"kind", "chunk"}, {"id", 7},
                                 {"data", rc::encode_base64(chunk_bytes())}}}};
  return j.dump();
}

void write_chunk_nlohmann(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(chunk_nlohmann());
}
void write_chunk_ours(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(chunk_ours());
}

// 10,000 entries, each one frame of 16 MiB of 0xFF (not UTF-8).
const rp::MultiClipboards& flood() {
  static const rp::MultiClipboards m = [] {
    const std::string plain(16777216, '\xff');
    std::string frame(ZSTD_compressBound(plain.size()), '\0');
    frame.resize(ZSTD_compress(frame.data(), frame.size(), plain.data(), plain.size(), 19));
    rp::Clipboard c;
    c.compress = true;
    c.content = rp::Bytes::copy_of(std::string_view(frame));
    rp::MultiClipboards multi;
    multi.clipboards.assign(10000, c);
    return multi;
  }();
  return m;
}

void multi_clipboard_flood(benchmark::State& state) {
  const auto& m = flood();
  for (auto _ : state) {
    auto text = pemvo::rd_rules::clipboard_text(m, rc::kControllerClipboardLimits);
    if (text) state.SkipWithError("the flood yielded text");
  }
}

BENCHMARK(read_nlohmann)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(read_ours)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(mouse_to_sealed_frame)->Unit(benchmark::kNanosecond);
BENCHMARK(write_chunk_nlohmann)->Unit(benchmark::kMicrosecond);
BENCHMARK(write_chunk_ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(multi_clipboard_flood)->Unit(benchmark::kMillisecond)->Iterations(5);

template <class F>
int64_t peak_heap(F&& f) {
  g_live = 0;
  g_peak = 0;
  g_counting = true;
  f();
  g_counting = false;
  return g_peak.load();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  pemvo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const char* names[] = {"mouse", "key", "clipboard 1 MiB"};
  for (int i = 0; i < 3; ++i) {
    const std::string arg = "/" + std::to_string(i);
    const double ours = reporter.time("read_ours" + arg);
    if (ours > 0) {
      std::printf("read %s: %.2fx nlohmann parse + get\n", names[i],
                  reporter.time("read_nlohmann" + arg) / ours);
    }
  }
  if (double ours = reporter.time("write_chunk_ours"); ours > 0) {
    std::printf("write 1 MiB chunk event: %.2fx nlohmann build + dump\n",
                reporter.time("write_chunk_nlohmann") / ours);
  }
  (void)chunk_bytes();
  const int64_t chunk_peak = peak_heap([] { benchmark::DoNotOptimize(chunk_ours()); });
  std::printf("write 1 MiB chunk event: peak extra heap %lld bytes (goal <= %d)\n",
              static_cast<long long>(chunk_peak), 2 * 1398104 + 4096);
  (void)flood();
  const int64_t flood_peak = peak_heap([] {
    benchmark::DoNotOptimize(
        pemvo::rd_rules::clipboard_text(flood(), rc::kControllerClipboardLimits));
  });
  // The decoder's own memory (its window above all) is allocated with
  // malloc, which the counting heap does not see: zstd's estimate for the
  // frame is printed beside it.
  const auto& frame = flood().clipboards.front().content;
  const size_t decoder = ZSTD_estimateDStreamSize_fromFrame(frame.data(), frame.size());
  std::printf("10,000-entry multi-clipboard: peak heap %lld bytes besides the decoder's %zu "
              "(goal: at most 16 MiB, %d, besides the window)\n",
              static_cast<long long>(flood_peak), decoder, 16777216);
  return 0;
}
