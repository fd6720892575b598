// The file drop between two nodes over the direct path (two namespaces on
// one veth, a `vpn up` in each): `vpn file cp` of one file (1 GiB, or
// PEMVO_FILEDROP_BENCH_MIB MiB) from alpha to beta against a curl
// --socks5-hostname PUT of the same file through alpha's proxy to beta's
// receiver (the anchor), with dd conv=fsync to the same disk as the ceiling.
// At the end: the ratios, the sending `vpn file cp`'s peak memory and how far
// the memory of the two `vpn up` processes that carry the bytes (the sending
// node alpha and the receiving node beta) rose during the transfers. Needs root, ip and
// curl; without them it says so and measures nothing.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>

#include "../support/child_process.h"
#include "../support/ratio_reporter.h"
#include "../support/node_pair.h"
#include "control/records.h"
#include "test_support/process.h"

namespace {

namespace fs = std::filesystem;
using pemvo::bench::in_ns;
using pemvo::bench::NodePair;
namespace ts = pemvo::test_support;

struct Setup {
  // Each node has its SOCKS5 proxy on its own loopback; alpha's carries curl.
  NodePair mesh{{"--socks5", "127.0.0.1:1080"}, {}, {"--node-cap", std::string(pemvo::control::kFileSharingCapability)},
                true};
  fs::path file;
  std::uint64_t size = 0;
  std::string put_url;
  bool ok = false;

  Setup() {
    if (!mesh.ok || !ts::have_program("curl")) return;
    auto status = ts::run_command(
        in_ns(mesh.ns_b, {PEMVO_AGENT_EXE, "vpn", "status", "--state", mesh.key_b, "--server", mesh.server}));
    std::smatch m;
    if (!status.ok() || !std::regex_search(status->out, m, std::regex("PeerAPI 埠 ([0-9]+)"))) return;
    put_url = "http://beta:" + m[1].str() + "/v0/put/curl.bin";
    const char* mib = std::getenv("PEMVO_FILEDROP_BENCH_MIB");
    size = static_cast<std::uint64_t>(mib ? std::atoll(mib) : 1024) << 20;
    file = mesh.dir.path() / "source.bin";
    std::ofstream out(file, std::ios::binary);
    std::string chunk(1 << 20, '\0');
    for (std::uint64_t at = 0; at < size; at += chunk.size()) {
      for (size_t i = 0; i < chunk.size(); i += 64) chunk[i] = static_cast<char>((at + i) >> 6);
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    ok = static_cast<bool>(out.flush());
  }
  fs::path inbox() const { return mesh.dir.path() / "beta" / "filedrop"; }
  void clear_inbox() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(inbox(), ec)) fs::remove(e.path(), ec);
  }
};

Setup* g_setup = nullptr;
long g_sender_peak_kib = 0;
long g_receiver_growth_kib = 0;
long g_sender_node_growth_kib = 0;

// A field of /proc/<pid>/status in KiB (0 when unreadable).
long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  return 0;
}

// Runs `argv` to its end: its exit status and its own peak memory.
struct Ended {
  bool ok = false;
  long peak_kib = 0;
};
Ended run_child(std::vector<std::string> argv) {
  const pid_t pid = pemvo::bench::spawn(std::move(argv));
  int status = 0;
  rusage usage{};
  if (pid <= 0 || ::wait4(pid, &status, 0, &usage) != pid) return {};
  return {WIFEXITED(status) && WEXITSTATUS(status) == 0, usage.ru_maxrss};
}

// One transfer to beta, timed; beta's inbox is emptied first.
template <typename Send>
void transfer(benchmark::State& state, Send send) {
  auto& s = *g_setup;
  for (auto _ : state) {
    state.PauseTiming();
    s.clear_inbox();
    // Each node's high-water mark restarts from its present size.
    for (pid_t node : {s.mesh.alpha, s.mesh.beta}) std::ofstream("/proc/" + std::to_string(node) + "/clear_refs") << "5";
    const long before = status_kib(s.mesh.beta, "VmRSS");
    const long sender_before = status_kib(s.mesh.alpha, "VmRSS");
    state.ResumeTiming();
    if (!send(s)) state.SkipWithError("the transfer failed");
    state.PauseTiming();
    g_receiver_growth_kib = std::max(g_receiver_growth_kib, status_kib(s.mesh.beta, "VmHWM") - before);
    g_sender_node_growth_kib = std::max(g_sender_node_growth_kib, status_kib(s.mesh.alpha, "VmHWM") - sender_before);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size));
}

void vpn_file_cp(benchmark::State& state) {
  transfer(state, [](const Setup& s) {
    const Ended e = run_child(
        in_ns(s.mesh.ns_a, {PEMVO_AGENT_EXE, "vpn", "file", "cp", "--state", s.mesh.key_a, s.file.string(), "beta:"}));
    g_sender_peak_kib = std::max(g_sender_peak_kib, e.peak_kib);
    return e.ok;
  });
}

void curl_socks_put_anchor(benchmark::State& state) {
  transfer(state, [](const Setup& s) {
    return run_child(in_ns(s.mesh.ns_a, {"curl", "-sSf", "-o", "/dev/null", "--socks5-hostname", "127.0.0.1:1080",
                                         "-T", s.file.string(), s.put_url}))
        .ok;
  });
}

void dd_ceiling(benchmark::State& state) {
  auto& s = *g_setup;
  for (auto _ : state) {
    auto r = ts::run_command({"dd", "if=" + s.file.string(), "of=" + (s.mesh.dir.path() / "dd.bin").string(), "bs=1M",
                              "conv=fsync", "status=none"});
    if (!r.ok() || r->exit_code != 0) state.SkipWithError("dd failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Setup setup;
  if (!setup.ok) {
    std::printf("file drop mesh benchmark skipped: needs root, ip, curl and two joined nodes\n");
    return 0;
  }
  g_setup = &setup;
  using Fn = void (*)(benchmark::State&);
  const std::pair<const char*, Fn> runs[] = {
      {"vpn_file_cp", vpn_file_cp}, {"curl_socks_put_anchor", curl_socks_put_anchor}, {"dd_ceiling", dd_ceiling}};
  for (const auto& [name, fn] : runs) {
    benchmark::RegisterBenchmark(name, fn)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
  }
  pemvo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto t = [&](const char* name) { return reporter.time(std::string(name) + "/iterations:3/real_time"); };
  const double ours = t("vpn_file_cp"), curl = t("curl_socks_put_anchor"), dd = t("dd_ceiling");
  std::printf("vpn file cp at %.2fx the speed of curl --socks5-hostname through the same nodes (goal >= 0.8), "
              "%.2fx the dd conv=fsync ceiling\n",
              ours > 0 ? curl / ours : 0, ours > 0 ? dd / ours : 0);
  std::printf("sender's peak memory %.1f MiB (goal <= 32), receiving node's growth %.1f MiB (goal <= 16), "
              "sending node's growth %.1f MiB\n",
              static_cast<double>(g_sender_peak_kib) / 1024.0, static_cast<double>(g_receiver_growth_kib) / 1024.0,
              static_cast<double>(g_sender_node_growth_kib) / 1024.0);
  benchmark::Shutdown();
  return 0;
}
