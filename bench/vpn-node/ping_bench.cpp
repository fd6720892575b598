// Round trips over the direct path between two nodes in two namespaces
// joined by one veth pair: the median and 99th percentile of `vpn ping`
// against those of the kernel's ping over the bare veth (the anchor), in the
// same run, both pinging at the same spacing (`vpn ping`'s second). Goals: p50 at most
// 0.5 ms and p99 at most 2 ms over the kernel's. Each round pings with both
// in turn; printed at the end: the differences, median of the rounds with
// the least and most. Both nodes run pinned to the CPUs given (default
// 4,5). Needs root, ip and the mesh stand-in; without them it says so and
// measures nothing.
//
//   vpn_ping_bench [--rounds=N] [--pings=N] [--cpus=A,B]   (defaults 5, 20, 4,5)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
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

// The `q` quantile (0..1) of `v`, nearest rank.
double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(q * static_cast<double>(v.size()) + 0.999999);
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

struct Spread {
  double median, min, max;
};
Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.empty() ? 0 : v[v.size() / 2], v.empty() ? 0 : v.front(), v.empty() ? 0 : v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5, pings = 20;
  std::string cpus = "4,5";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::atoi(argv[i] + 9);
    if (std::strncmp(argv[i], "--pings=", 8) == 0) pings = std::atoi(argv[i] + 8);
    if (std::strncmp(argv[i], "--cpus=", 7) == 0) cpus = argv[i] + 7;
  }
  NodePair setup({}, {"taskset", "-c", cpus});
  if (!setup.ok) {
    std::printf("vpn ping benchmark skipped: needs root, ip and two joined nodes\n");
    return 0;
  }
  const std::regex kernel_pattern(R"(time=([0-9.]+) ms)");
  const std::regex vpn_pattern("時間=([0-9.]+) ms");
  std::vector<double> d50, d99;
  for (int round = 0; round < rounds; ++round) {
    auto k = ts::run_command(in_ns(setup.ns_a, {"ping", "-c", std::to_string(pings), "-i", "1", NodePair::kAddrB}));
    auto v = ts::run_command(
        in_ns(setup.ns_a, {PEMVO_AGENT_EXE, "vpn", "ping", "beta", "-c", std::to_string(pings), "--state", setup.key_a}));
    const auto kt = times_in(k.ok() ? k->out : "", kernel_pattern);
    const auto vt = times_in(v.ok() ? v->out : "", vpn_pattern);
    const int lost = pings - static_cast<int>(vt.size());
    std::printf("round %d: kernel p50 %.3f p99 %.3f ms; vpn ping p50 %.3f p99 %.3f ms (%d lost)\n", round + 1,
                quantile(kt, 0.5), quantile(kt, 0.99), quantile(vt, 0.5), quantile(vt, 0.99), lost);
    if (kt.empty() || vt.empty()) continue;
    d50.push_back(quantile(vt, 0.5) - quantile(kt, 0.5));
    d99.push_back(quantile(vt, 0.99) - quantile(kt, 0.99));
  }
  const Spread a = spread(d50), b = spread(d99);
  std::printf("vpn ping over the kernel's: p50 +%.3f ms (%.3f..%.3f), p99 +%.3f ms (%.3f..%.3f), %zu rounds "
              "(goals: at most +0.5 and +2 ms)\n",
              a.median, a.min, a.max, b.median, b.min, b.max, d50.size());
  return 0;
}
