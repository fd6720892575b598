// account_devices over loopback, 20 pages of 1000 rows from the management
// API stand-in, against curl (the anchor) fetching the very same requests one
// after another in one process. Both run in the same program against the same
// server, so they see the same machine load; the ratio ours / curl is printed
// at the end (goal: at most 1.5), with our peak RSS growth (goal: 32 MiB),
// counted from before the program's first call of ours.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../support/ratio_reporter.h"
#include "account/commands.h"
#include "test_support/fixture_process.h"
#include "test_support/process.h"

using namespace pemvo;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

constexpr size_t kRows = 20'000;
constexpr const char* kToken = "bench-token";

struct Setup {
  std::unique_ptr<test_support::FixtureProcess> server;
  std::string base;
  std::vector<std::string> curl_argv;  // the same requests, for curl
};

Setup* setup = nullptr;
long rss_growth_kib = 0;
// Peak RSS before the first call of ours: the peak only grows, so a baseline
// taken after a call would hide what that call took.
long rss_before_first_call_kib = 0;

long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

bool prepare(Setup& s) {
  auto started = test_support::FixtureProcess::start(
      {"/usr/bin/python3", std::string(PEMVO_SOURCE_DIR) + "/tests/fixtures/desktop/api_server.py"});
  if (!started) {
    std::fprintf(stderr, "stand-in: %s\n", started.error().message().c_str());
    return false;
  }
  s.server = std::move(started).value();
  s.base = "http://127.0.0.1:" + std::to_string(s.server->ready()["port"].get<int>());
  s.server->command({{"cmd", "answer"}, {"path", "/api/ab/personal"}, {"status", 200}, {"json", {{"guid", "p"}}}});
  s.server->command({{"cmd", "answer"}, {"path", "/api/ab/shared/profiles"}, {"status", 200},
                     {"json", {{"data", Json::array()}}}});
  s.server->command({{"cmd", "pages"}, {"path", "/api/ab/peers"}, {"sizes", std::vector<int>(20, 1000)}});

  // One call of ours shows which requests make up the list.
  rss_before_first_call_kib = peak_rss_kib();
  account::Account account;
  (void)account.store(account::AccountSession{s.base, kToken});
  base::CancelToken stop;
  auto r = account::account_devices(account, account::ApiTiming{}, stop);
  if (!r || r.value().size() != kRows) {
    std::fprintf(stderr, "device list: %s\n", r ? "wrong row count" : r.error().message().c_str());
    return false;
  }
  auto is_request = [](const Json& e) { return e.value("ev", "") == "request"; };
  while (s.server->wait(is_request, 200ms)) {
  }
  s.curl_argv = {"curl", "-s", "--fail", "-X", "POST", "-H", std::string("Authorization: Bearer ") + kToken};
  for (const Json& e : s.server->all(is_request)) {
    std::string url = s.base + e["path"].get<std::string>();
    const std::string query = e["query"].get<std::string>();
    if (!query.empty()) url += "?" + query;
    s.curl_argv.insert(s.curl_argv.end(), {"-o", "/dev/null", url});
  }
  return true;
}

void BM_CurlSamePages(benchmark::State& state) {
  for (auto _ : state) {
    auto r = test_support::run_command(setup->curl_argv);
    if (!r || r.value().exit_code != 0) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  state.counters["requests"] = double((setup->curl_argv.size() - 7) / 3);
}

void BM_AccountDevices(benchmark::State& state) {
  account::Account account;
  (void)account.store(account::AccountSession{setup->base, kToken});
  base::CancelToken stop;
  for (auto _ : state) {
    auto r = account::account_devices(account, account::ApiTiming{}, stop);
    if (!r || r.value().size() != kRows) {
      state.SkipWithError("device list failed");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  rss_growth_kib = peak_rss_kib() - rss_before_first_call_kib;
  state.counters["peak_rss_growth_MiB"] = double(rss_growth_kib) / 1024;
}

BENCHMARK(BM_CurlSamePages)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_AccountDevices)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Setup s;
  if (!prepare(s)) return 1;
  setup = &s;
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double ours = reporter.time("BM_AccountDevices/min_time:2.000");
  const double curl = reporter.time("BM_CurlSamePages/min_time:2.000");
  if (ours > 0 && curl > 0) {
    std::printf("account_devices / curl: %.2f (goal <= 1.5); peak RSS growth %.1f MiB (goal <= 32)\n",
                ours / curl, double(rss_growth_kib) / 1024);
  }
  benchmark::Shutdown();
  setup = nullptr;
  return 0;
}
