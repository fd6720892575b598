// Round trips over the direct path between two nodes in two namespaces
// joined by one veth pair: the median of `vpn ping` against the median of
// the kernel's ping over the bare veth (the anchor), in the same run. Needs
// root, ip and the mesh stand-in; without them it says so and measures
// nothing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "../support/node_pair.h"

namespace {

using namespace std::chrono_literals;
namespace ts = pemvo::test_support;

using pemvo::bench::in_ns;
using pemvo::bench::NodePair;

// The round-trip times ("… 時間=0.4 ms" or "time=0.05 ms") in `text`.
std::vector<double> times_in(const std::string& text, const std::regex& pattern) {
  std::vector<double> out;
  for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) out.push_back(std::stod((*it)[1]));
  return out;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

NodePair* g_setup = nullptr;
constexpr int kPings = 21;

void kernel_ping(benchmark::State& state) {
  const std::regex pattern(R"(time=([0-9.]+) ms)");
  for (auto _ : state) {
    auto r = ts::run_command(in_ns(g_setup->ns_a, {"ping", "-c", std::to_string(kPings), "-i", "0.2", NodePair::kAddrB}));
    const double ms = median(times_in(r.ok() ? r->out : "", pattern));
    state.SetIterationTime(ms / 1000.0);
  }
}

void vpn_ping(benchmark::State& state) {
  const std::regex pattern("時間=([0-9.]+) ms");
  for (auto _ : state) {
    auto r = ts::run_command(
        in_ns(g_setup->ns_a, {PEMVO_AGENT_EXE, "vpn", "ping", "beta", "-c", std::to_string(kPings), "--state", g_setup->key_a}));
    const double ms = median(times_in(r.ok() ? r->out : "", pattern));
    state.SetIterationTime(ms / 1000.0);
  }
}

class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  NodePair setup;
  if (!setup.ok) {
    std::printf("vpn ping benchmark skipped: needs root, ip and two joined nodes\n");
    return 0;
  }
  g_setup = &setup;
  benchmark::RegisterBenchmark("kernel_ping_p50", kernel_ping)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("vpn_ping_p50", vpn_ping)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double k = reporter.times["kernel_ping_p50/iterations:1/manual_time"];
  const double v = reporter.times["vpn_ping_p50/iterations:1/manual_time"];
  std::printf("vpn ping p50 %.3f ms, kernel ping p50 %.3f ms: %.3f ms over (goal: at most 1 ms), ratio %.2fx\n", v, k,
              v - k, k > 0 ? v / k : 0);
  benchmark::Shutdown();
  return 0;
}
