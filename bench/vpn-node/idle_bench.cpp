// An idle `vpn up` with a 1,000-peer map (its partner and 999 made-up
// peers): the share of one core it uses over a quiet minute and its
// resident memory, against the limits of 2 % and 64 MiB. The partner node
// and the stand-in keep running beside it; nothing sends traffic. Needs root
// and ip; without them it says so and measures nothing.
//
//   idle_bench [--idle-seconds=N]   (default 60)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "../support/node_pair.h"
#include "../support/proc_status.h"

namespace {

using namespace std::chrono_literals;
using pemvo::bench::in_ns;
using pemvo::bench::NodePair;
using pemvo::bench::status_mib;
namespace ts = pemvo::test_support;

constexpr int kPeers = 1000;
constexpr double kCpuLimit = 0.02;
constexpr double kRssLimitMiB = 64;

// User plus system time of process `pid` so far, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name (which may hold spaces) start at ") ".
  const auto close = text.rfind(") ");
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {  // field 3 is the state
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

NodePair* g_pair = nullptr;
int g_idle_seconds = 60;

// The node's data-plane packet line ("封包：直連送 …") from `vpn status`.
std::string packet_line() {
  auto r = ts::run_command(
      in_ns(g_pair->ns_b, {PEMVO_AGENT_EXE, "vpn", "status", "--state", g_pair->key_b, "--server", g_pair->server}));
  if (!r.ok()) return {};
  const auto at = r->out.find("封包：");
  return at == std::string::npos ? std::string() : r->out.substr(at, r->out.find('\n', at) - at);
}
std::string g_packets_before, g_packets_after;

void idle_node(benchmark::State& state) {
  const pid_t node = g_pair->beta;
  for (auto _ : state) {
    // A moment for the pings of the set-up to be forgotten.
    std::this_thread::sleep_for(5s);
    g_packets_before = packet_line();
    const double cpu_before = cpu_seconds(node);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(g_idle_seconds));
    const double cpu = cpu_seconds(node) - cpu_before;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(wall);
    g_packets_after = packet_line();
    state.counters["cpu_share_pct"] = 100.0 * cpu / wall;
    state.counters["rss_MiB"] = status_mib(node, "VmRSS:");
    state.counters["peak_rss_MiB"] = status_mib(node, "VmHWM:");
  }
}

class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      cpu_pct = r.counters.at("cpu_share_pct");
      rss = r.counters.at("rss_MiB");
      peak = r.counters.at("peak_rss_MiB");
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double cpu_pct = 0, rss = 0, peak = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--idle-seconds=", 15) == 0) g_idle_seconds = std::atoi(argv[i] + 15);
  }
  NodePair pair;
  if (!pair.ok) {
    std::printf("idle node benchmark skipped: needs root, ip and two joined nodes\n");
    return 0;
  }
  g_pair = &pair;
  // The partner plus made-up peers make the map of 1,000.
  const nlohmann::json add = {{"cmd", "add_peers"}, {"count", kPeers - 1}};
  if (!pair.mesh->command(add)) {
    std::printf("idle node benchmark: the stand-in did not add peers\n");
    return 1;
  }
  const std::string last = "made-up-" + std::to_string(kPeers - 2);
  bool full = false;
  std::string status;
  for (int i = 0; i < 120 && !full; ++i) {
    auto r = ts::run_command(in_ns(pair.ns_b, {PEMVO_AGENT_EXE, "vpn", "status", "--state", pair.key_b, "--server", pair.server}));
    status = r.ok() ? r->out + r->err : r.error().report();
    full = status.find(last) != std::string::npos;
    if (!full) std::this_thread::sleep_for(500ms);
  }
  if (!full) {
    std::printf("idle node benchmark: the node never showed the 1,000-peer map\n%s\n%s\n", status.c_str(),
                pair.output("beta").c_str());
    return 1;
  }
  benchmark::RegisterBenchmark("idle_node_1000_peers", idle_node)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kSecond);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("idle node, %d peers, %d s: %.3f %% of one core (limit %.0f %%, %.2fx of it), RSS %.1f MiB, peak %.1f MiB "
              "(limit %.0f MiB, %.2fx of it)\n",
              kPeers, g_idle_seconds, reporter.cpu_pct, kCpuLimit * 100, reporter.cpu_pct / (kCpuLimit * 100),
              reporter.rss, reporter.peak, kRssLimitMiB, reporter.peak / kRssLimitMiB);
  std::printf("the node's packets before: %s\n                   after: %s\n", g_packets_before.c_str(),
              g_packets_after.c_str());
  benchmark::Shutdown();
  return 0;
}
