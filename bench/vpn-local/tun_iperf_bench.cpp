// iperf3 across two `vpn up --tun` nodes over the direct path against the
// same transfer across two wireguard-go interfaces (the anchor) on the same
// veth between the same two namespaces. Each pair of tunnel programs runs
// pinned to the same two CPUs (our run time has two threads), iperf3 on two
// others. The anchor's interfaces get our adapter's MTU (1280), so that
// both move packets of one size. Needs root, ip, iperf3, wireguard-go and
// wg; without them it says so and measures nothing.
//
//   tun_iperf_bench [--seconds=N] [--cpus=A,B] [--iperf-cpus=C,D]
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../support/node_pair.h"
#include "../support/ratio_reporter.h"

namespace {

using namespace std::chrono_literals;
using pemvo::bench::in_ns;
using pemvo::bench::NodePair;
using pemvo::bench::run_ok;
namespace ts = pemvo::test_support;

int g_seconds = 10;
std::string g_cpus = "4,5", g_iperf_cpus = "6,7";
NodePair* g_pair = nullptr;
std::string g_beta_vpn;  // beta's address in the mesh
constexpr const char* kWgA = "10.250.0.1";
constexpr const char* kWgB = "10.250.0.2";

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Bits per second received by an iperf3 client run in namespace A against
// `address` (its server runs in namespace B for this run only); 0 on failure.
double iperf_to(const std::string& address) {
  const pid_t server = ts::start_process(in_ns(g_pair->ns_b, {"taskset", "-c", g_iperf_cpus, "iperf3", "-s", "-1",
                                                               "-B", address, "-p", "5299"}));
  double bps = 0;
  for (int i = 0; i < 50 && bps == 0; ++i) {
    auto r = ts::run_command(in_ns(g_pair->ns_a, {"taskset", "-c", g_iperf_cpus, "iperf3", "-J", "-c", address, "-p",
                                                  "5299", "-t", std::to_string(g_seconds)}));
    if (r.ok() && r->exit_code == 0) {
      auto j = nlohmann::json::parse(r->out, nullptr, false);
      const auto sum = j.is_discarded() ? nlohmann::json() : j["end"]["sum_received"]["bits_per_second"];
      if (sum.is_number()) {
        bps = sum.get<double>();
      } else {
        std::printf("iperf3 to %s: %s\n", address.c_str(), r->out.substr(0, 400).c_str());
      }
    }
    if (bps == 0) std::this_thread::sleep_for(100ms);  // the server not listening yet
  }
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  return bps;
}

// Two wireguard-go interfaces joined over the pair's veth, pinned as ours.
struct WireguardGoPair {
  bool ok = false;
  std::vector<pid_t> daemons;
  explicit WireguardGoPair(const NodePair& p) {
    const auto key = [](const std::string& ns) {
      auto r = ts::run_command(in_ns(ns, {"wg", "genkey"}));
      return r.ok() ? trim(r->out) : std::string();
    };
    const auto pub = [&](const std::string& ns, const std::string& secret) {
      const auto file = p.dir.path() / ("wg-" + ns + ".key");
      {
        std::ofstream(file) << secret << "\n";
      }
      auto r = ts::run_command({"sh", "-c", "wg pubkey < " + file.string()});
      return r.ok() ? trim(r->out) : std::string();
    };
    const std::string sa = key(p.ns_a), sb = key(p.ns_b);
    const std::string pa = pub(p.ns_a, sa), pb = pub(p.ns_b, sb);
    if (sa.empty() || sb.empty() || pa.empty() || pb.empty()) return;
    // The daemons' control sockets share one folder across namespaces:
    // each interface gets a name of its own.
    struct Side {
      std::string ns, dev, addr, peer_pub, peer_endpoint, key_file;
    };
    const Side sides[] = {
        {p.ns_a, "wga" + p.tag, kWgA, pb, std::string(NodePair::kAddrB) + ":51820",
         (p.dir.path() / ("wg-" + p.ns_a + ".key")).string()},
        {p.ns_b, "wgb" + p.tag, kWgB, pa, std::string(NodePair::kAddrA) + ":51820",
         (p.dir.path() / ("wg-" + p.ns_b + ".key")).string()},
    };
    for (const Side& s : sides) {
      daemons.push_back(ts::start_process(in_ns(s.ns, {"taskset", "-c", g_cpus, "wireguard-go", "-f", s.dev})));
      bool up = false;
      for (int i = 0; i < 100 && !up; ++i) {
        up = run_ok(in_ns(s.ns, {"wg", "show", s.dev}));
        if (!up) std::this_thread::sleep_for(50ms);
      }
      if (!up) return;
      const std::vector<std::vector<std::string>> steps = {
          in_ns(s.ns, {"wg", "set", s.dev, "listen-port", "51820", "private-key", s.key_file, "peer", s.peer_pub,
                       "allowed-ips", "10.250.0.0/24", "endpoint", s.peer_endpoint}),
          in_ns(s.ns, {"ip", "addr", "add", s.addr + "/24", "dev", s.dev}),
          in_ns(s.ns, {"ip", "link", "set", s.dev, "mtu", "1280", "up"}),
      };
      for (const auto& step : steps)
        if (!run_ok(step)) return;
    }
    ok = true;
  }
  ~WireguardGoPair() {
    for (pid_t d : daemons) {
      if (d <= 0) continue;
      ::kill(d, SIGTERM);
      ::waitpid(d, nullptr, 0);
    }
  }
};

void tun_nodes(benchmark::State& state) {
  for (auto _ : state) {
    const double bps = iperf_to(g_beta_vpn);
    if (bps == 0) state.SkipWithError("iperf3 across the nodes failed");
    state.SetIterationTime(1e9 / std::max(bps, 1.0));  // seconds per gigabit
    state.counters["Mbit_per_s"] = bps / 1e6;
  }
}

void wireguard_go(benchmark::State& state) {
  for (auto _ : state) {
    const double bps = iperf_to(kWgB);
    if (bps == 0) state.SkipWithError("iperf3 across wireguard-go failed");
    state.SetIterationTime(1e9 / std::max(bps, 1.0));
    state.counters["Mbit_per_s"] = bps / 1e6;
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) g_seconds = std::atoi(argv[i] + 10);
    if (std::strncmp(argv[i], "--cpus=", 7) == 0) g_cpus = argv[i] + 7;
    if (std::strncmp(argv[i], "--iperf-cpus=", 13) == 0) g_iperf_cpus = argv[i] + 13;
  }
  if (!ts::have_program("iperf3") || !ts::have_program("wireguard-go") || !ts::have_program("wg") ||
      !ts::have_program("taskset")) {
    std::printf("tun iperf benchmark skipped: needs iperf3, wireguard-go, wg and taskset\n");
    return 0;
  }
  NodePair pair({"--tun"}, {"taskset", "-c", g_cpus});
  if (!pair.ok) {
    std::printf("tun iperf benchmark skipped: needs root, ip, /dev/net/tun and two joined nodes\n");
    return 0;
  }
  g_pair = &pair;
  // beta's mesh address, from the stand-in's record of it.
  auto joined = pair.mesh->all([](const nlohmann::json& e) { return e["ev"] == "joined"; });
  for (const auto& e : joined) {
    if (e["name"] == "beta.mesh.test.") {
      const std::string a = e["address"];
      g_beta_vpn = a.substr(0, a.find('/'));
    }
  }
  WireguardGoPair wg(pair);
  if (g_beta_vpn.empty() || !wg.ok) {
    std::printf("tun iperf benchmark: %s\n", g_beta_vpn.empty() ? "no address for beta" : "wireguard-go did not come up");
    return 1;
  }
  benchmark::RegisterBenchmark("wireguard_go_iperf3", wireguard_go)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("tun_nodes_iperf3", tun_nodes)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  pemvo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double ours = reporter.time("tun_nodes_iperf3/iterations:1/manual_time");
  const double anchor = reporter.time("wireguard_go_iperf3/iterations:1/manual_time");
  if (ours > 0 && anchor > 0) {
    std::printf("iperf3 over two --tun nodes: %.0f Mbit/s; over wireguard-go: %.0f Mbit/s; ratio %.2fx (goal: at least 1.0x)\n",
                1e6 / ours, 1e6 / anchor, anchor / ours);
  }
  benchmark::Shutdown();
  return 0;
}
