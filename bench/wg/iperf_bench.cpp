// TCP throughput through our engine paired with wireguard-go, against
// wireguard-go paired with wireguard-go, on the same namespaces and veth
// link, everything pinned to CPUs 0 and 1. Reports both rates and
// `vs_wireguard_go` (goal ≥ 0.8). Needs root, ip, wg, wireguard-go, iperf3
// and taskset; skips otherwise.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "wireguard_go.h"

namespace {

using namespace pemvo::wg;
using namespace pemvo::wg::test;
namespace ts = pemvo::test_support;

const std::vector<std::string> kPin = {"taskset", "-c", "0,1"};

std::vector<std::string> pinned(std::vector<std::string> argv) {
  argv.insert(argv.begin(), kPin.begin(), kPin.end());
  return argv;
}

// Bits per second received by an iperf3 server in B from a client in A.
double iperf(NamespacePair& pair, int seconds) {
  if (!pair.run_in(pair.b(), pinned({"iperf3", "-s", "-1", "-D", "-B", kTunB}))) return 0;
  std::string out;
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (pair.run_in(pair.a(), pinned({"iperf3", "-c", kTunB, "-t", std::to_string(seconds), "-J"}), &out)) break;
    usleep(100'000);  // the daemon may not listen yet
  }
  const auto doc = nlohmann::json::parse(out, nullptr, false);
  if (doc.is_discarded() || !doc.contains("end")) return 0;
  return doc["end"]["sum_received"]["bits_per_second"].get<double>();
}

void IperfVsWireGuardGo(benchmark::State& state) {
  if (!have_interop_tools() || !ts::have_program("iperf3") || !ts::have_program("taskset")) {
    state.SkipWithError("needs root, ip, wg, wireguard-go, iperf3 and taskset");
    return;
  }
  // Our engine's loop runs on a thread of this process: pin it here.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  CPU_SET(0, &cpus);
  CPU_SET(1, &cpus);
  sched_setaffinity(0, sizeof cpus, &cpus);
  const int seconds = static_cast<int>(state.range(0));
  for (auto _ : state) {
    double ours = 0, theirs = 0;
    {
      NamespacePair pair;
      const Keys keys;
      WireGuardGo peer(pair, keys.theirs, pemvo::ts2021::x25519_public(keys.ours), WireGuardGo::Side::B, kPin);
      auto engine = start_engine(pair, engine_config(keys));
      if (!pair.ok() || !peer.ok() || !engine.why.empty()) {
        state.SkipWithError(("set-up failed: " + pair.why() + engine.why).c_str());
        return;
      }
      ours = iperf(pair, seconds);
    }
    {
      NamespacePair pair;
      const Keys keys;
      WireGuardGo b(pair, keys.theirs, pemvo::ts2021::x25519_public(keys.ours), WireGuardGo::Side::B, kPin);
      WireGuardGo a(pair, keys.ours, pemvo::ts2021::x25519_public(keys.theirs), WireGuardGo::Side::A, kPin);
      if (!pair.ok() || !a.ok() || !b.ok()) {
        state.SkipWithError(("set-up failed: " + pair.why()).c_str());
        return;
      }
      theirs = iperf(pair, seconds);
    }
    state.counters["ours_Mbps"] = ours / 1e6;
    state.counters["wireguard_go_Mbps"] = theirs / 1e6;
    state.counters["vs_wireguard_go"] = theirs > 0 ? ours / theirs : 0;
  }
}

BENCHMARK(IperfVsWireGuardGo)->Arg(5)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
