// A control outage of a minute under two joined nodes: `vpn ping` over the
// direct path runs through it and must lose nothing, and once the control
// server is back each node must be streaming again within 1 s of starting
// the attempt that follows its back-off wait (the time measured). The
// stand-in closes control connections unanswered during the outage and
// stamps each attempt and each opened map stream. Needs root and ip;
// without them it says so and measures nothing.
//
//   outage_bench [--outage-seconds=N]   (default 60)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <vector>
#include <optional>
#include <string>
#include <thread>

#include "../support/node_pair.h"

namespace {

using namespace std::chrono_literals;
using pemvo::bench::in_ns;
using pemvo::bench::NodePair;
namespace ts = pemvo::test_support;
using Json = nlohmann::json;

constexpr double kLimitSeconds = 1.0;

NodePair* g_pair = nullptr;
int g_outage_seconds = 60;

struct Outcome {
  int answered_direct = 0, answered_other = 0, lost = 0;
  double delay_a = -1, delay_b = -1;  // attempt start to streaming, seconds
  bool first_after_return_a = false, first_after_return_b = false;
};
Outcome g_outcome;

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Attempt start to streaming for the node at `peer`, after the outage; and
// whether that attempt was its first once the server was back.
std::pair<double, bool> reconnect_of(ts::FixtureProcess& mesh, const std::string& peer) {
  auto streaming = mesh.wait([&](const Json& e) { return e["ev"] == "streaming" && e["peer"] == peer; }, 180s);
  if (!streaming) return {-1, false};
  const double t = (*streaming)["t"].get<double>();
  // The node's attempts up to that stream, in order: the last one is the
  // one that made it, and only it should have come after the outage's.
  std::vector<std::pair<double, bool>> attempts;  // time, server down
  for (const Json& a : mesh.all([&](const Json& e) { return e["ev"] == "attempt" && e["peer"] == peer; })) {
    if (a["t"].get<double>() <= t) attempts.emplace_back(a["t"].get<double>(), a["down"].get<bool>());
  }
  std::sort(attempts.begin(), attempts.end());
  if (attempts.empty()) return {-1, false};
  int after_return = 0;
  for (auto it = attempts.rbegin(); it != attempts.rend() && !it->second; ++it) ++after_return;
  const bool refused_before = attempts.size() > static_cast<std::size_t>(after_return);
  return {t - attempts.back().first, after_return == 1 && refused_before};
}

void control_outage(benchmark::State& state) {
  for (auto _ : state) {
    // A hundred pings, one a second, with the outage in their middle.
    const auto ping_out = g_pair->dir.path() / "ping.out";
    const pid_t ping = ts::start_process(
        in_ns(g_pair->ns_a, {PEMVO_AGENT_EXE, "vpn", "ping", "beta", "-c", "100", "--state", g_pair->key_a}),
        ping_out);
    std::this_thread::sleep_for(10s);
    // The streams that open at start-up are not the ones measured.
    while (g_pair->mesh->wait_for("streaming", 0ms)) {
    }
    g_pair->mesh->command({{"cmd", "outage"}, {"on", true}});
    std::this_thread::sleep_for(std::chrono::seconds(g_outage_seconds));
    g_pair->mesh->command({{"cmd", "outage"}, {"on", false}});
    std::tie(g_outcome.delay_a, g_outcome.first_after_return_a) = reconnect_of(*g_pair->mesh, NodePair::kAddrA);
    std::tie(g_outcome.delay_b, g_outcome.first_after_return_b) = reconnect_of(*g_pair->mesh, NodePair::kAddrB);
    int status = 0;
    ::waitpid(ping, &status, 0);
    const std::string pings = pemvo::bench::file_text(ping_out.string());
    g_outcome.answered_direct = count_of(pings, "，直連");
    g_outcome.answered_other = count_of(pings, "回應：") - g_outcome.answered_direct;
    g_outcome.lost = count_of(pings, "逾時：");
    for (std::size_t at = pings.find("逾時："); at != std::string::npos; at = pings.find("逾時：", at + 1)) {
      std::printf("lost: %s\n", pings.substr(at, pings.find('\n', at) - at).c_str());
    }
    // What the nodes logged, to find out why.
    if (g_outcome.lost > 0) {
      std::printf("pings:\n%s\nalpha:\n%s\nbeta:\n%s\n", pings.c_str(), g_pair->output("alpha").c_str(),
                  g_pair->output("beta").c_str());
    }
    state.SetIterationTime(std::max(g_outcome.delay_a, g_outcome.delay_b));
    state.counters["lost_pings"] = g_outcome.lost;
    state.counters["relayed_pings"] = g_outcome.answered_other;
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--outage-seconds=", 17) == 0) g_outage_seconds = std::atoi(argv[i] + 17);
  }
  NodePair pair;
  if (!pair.ok) {
    std::printf("control outage benchmark skipped: needs root, ip and two joined nodes\n");
    return 0;
  }
  g_pair = &pair;
  benchmark::RegisterBenchmark("control_outage_reconnect", control_outage)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  const Outcome& o = g_outcome;
  std::printf("control outage of %d s: %d pings answered directly, %d otherwise, %d lost (goal: none lost)\n",
              g_outage_seconds, o.answered_direct, o.answered_other, o.lost);
  std::printf("streaming again after the attempt that followed the back-off wait: alpha %.3f s%s, beta %.3f s%s "
              "(goal: at most %.0f s; %.2fx of it)\n",
              o.delay_a, o.first_after_return_a ? "" : " (not its first attempt after the return)", o.delay_b,
              o.first_after_return_b ? "" : " (not its first attempt after the return)", kLimitSeconds,
              std::max(o.delay_a, o.delay_b) / kLimitSeconds);
  benchmark::Shutdown();
  return 0;
}
