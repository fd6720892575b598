// Cost of a log event that the filter drops against one that is formatted
// and written (to a sink that discards the line, so only our work counts).
#include <benchmark/benchmark.h>

#include "base/log.h"

namespace {
namespace log = pemvo::base::log;

class NullSink final : public log::Sink {
 public:
  void write_line(std::string_view line) override { benchmark::DoNotOptimize(line.data()); }
};

void install_once() {
  static const bool done = [] {
    return log::install(*log::Filter::parse("info"), std::make_shared<NullSink>()).ok();
  }();
  (void)done;
}

void BM_DisabledEvent(benchmark::State& state) {
  install_once();
  int peer = 42;
  for (auto _ : state) {
    PEMVO_DEBUG("rd_host::session", "frame sent", {"peer", peer}, {"bytes", 1200}, {"codec", "h264"});
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DisabledEvent);

void BM_EnabledEvent(benchmark::State& state) {
  install_once();
  int peer = 42;
  for (auto _ : state) {
    PEMVO_INFO("rd_host::session", "frame sent", {"peer", peer}, {"bytes", 1200}, {"codec", "h264"});
  }
}
BENCHMARK(BM_EnabledEvent);

}  // namespace

BENCHMARK_MAIN();
