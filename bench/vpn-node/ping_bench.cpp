// Round trips over the direct path between two nodes in two namespaces
// joined by one veth pair: the median of `vpn ping` against the median of
// the kernel's ping over the bare veth (the anchor), in the same run. Needs
// root, ip and the mesh stand-in; without them it says so and measures
// nothing.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "test_support/fixture_process.h"
#include "test_support/process.h"

namespace {

using namespace std::chrono_literals;
namespace ts = pemvo::test_support;

const std::string kTag = std::to_string(getpid());
const std::string kNsA = "vpnb-a-" + kTag, kNsB = "vpnb-b-" + kTag;
constexpr const char* kAddrA = "10.203.0.1";
constexpr const char* kAddrB = "10.203.0.2";

bool run(std::vector<std::string> argv) {
  auto r = ts::run_command(argv);
  return r.ok() && r->exit_code == 0;
}

std::vector<std::string> in(const std::string& ns, std::vector<std::string> cmd) {
  cmd.insert(cmd.begin(), {"ip", "netns", "exec", ns});
  return cmd;
}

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

struct Setup {
  bool ok = false;
  std::string key_a;
  std::unique_ptr<ts::FixtureProcess> mesh;
  std::vector<pid_t> nodes;
  ts::TempDir dir;

  Setup() {
    if (geteuid() != 0 || !ts::have_program("ip")) return;
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", kNsA},
        {"ip", "netns", "add", kNsB},
        {"ip", "link", "add", "va", "netns", kNsA, "type", "veth", "peer", "name", "vb", "netns", kNsB},
        in(kNsA, {"ip", "addr", "add", std::string(kAddrA) + "/24", "dev", "va"}),
        in(kNsB, {"ip", "addr", "add", std::string(kAddrB) + "/24", "dev", "vb"}),
        in(kNsA, {"ip", "link", "set", "va", "up"}),
        in(kNsB, {"ip", "link", "set", "vb", "up"}),
        in(kNsA, {"ip", "link", "set", "lo", "up"}),
        in(kNsB, {"ip", "link", "set", "lo", "up"}),
        in(kNsA, {"ip", "route", "add", "default", "dev", "va"}),
        in(kNsB, {"ip", "route", "add", "default", "dev", "vb"}),
    };
    for (const auto& s : steps)
      if (!run(s)) return;
    auto m = ts::FixtureProcess::start({"/usr/sbin/ip", "netns", "exec", kNsA, "/usr/bin/python3",
                                        PEMVO_SOURCE_DIR "/tests/fixtures/mesh/mesh_server.py", "--host", kAddrA});
    if (!m.ok()) return;
    mesh = std::move(*m);
    const std::string server = std::string("http://") + kAddrA + ":" + std::to_string(mesh->ready()["port"].get<int>());
    key_a = (dir.path() / "alpha" / "vpn-keys.json").string();
    const std::string key_b = (dir.path() / "beta" / "vpn-keys.json").string();
    nodes.push_back(ts::start_process(in(kNsA, {PEMVO_AGENT_EXE, "vpn", "up", "--server", server, "--hostname", "alpha", "--state",
                                    key_a, "--auth-key", "k", "--no-filedrop"})));
    nodes.push_back(ts::start_process(in(kNsB, {PEMVO_AGENT_EXE, "vpn", "up", "--server", server, "--hostname", "beta", "--state",
                                    key_b, "--auth-key", "k", "--no-filedrop"})));
    // Until a ping goes over the direct path.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = ts::run_command(in(kNsA, {PEMVO_AGENT_EXE, "vpn", "ping", "beta", "-c", "1", "--state", key_a}));
      if (r.ok() && r->out.find("直連") != std::string::npos) {
        ok = true;
        return;
      }
      std::this_thread::sleep_for(500ms);
    }
  }
  ~Setup() {
    for (pid_t p : nodes) {
      if (p <= 0) continue;
      ::kill(p, SIGINT);
      int status = 0;
      ::waitpid(p, &status, 0);
    }
    mesh.reset();
    (void)ts::run_command({"ip", "netns", "del", kNsA});
    (void)ts::run_command({"ip", "netns", "del", kNsB});
  }
};

Setup* g_setup = nullptr;
constexpr int kPings = 21;

void kernel_ping(benchmark::State& state) {
  const std::regex pattern(R"(time=([0-9.]+) ms)");
  for (auto _ : state) {
    auto r = ts::run_command(in(kNsA, {"ping", "-c", std::to_string(kPings), "-i", "0.2", kAddrB}));
    const double ms = median(times_in(r.ok() ? r->out : "", pattern));
    state.SetIterationTime(ms / 1000.0);
  }
}

void vpn_ping(benchmark::State& state) {
  const std::regex pattern("時間=([0-9.]+) ms");
  for (auto _ : state) {
    auto r = ts::run_command(
        in(kNsA, {PEMVO_AGENT_EXE, "vpn", "ping", "beta", "-c", std::to_string(kPings), "--state", g_setup->key_a}));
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
  Setup setup;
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
