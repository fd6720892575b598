// A map message that changes one peer of 1,000: decoding it (the anchor)
// against decoding and applying it as the node does (merge, router, path
// selection, the shared copy, the status text). The ratio printed at the
// end is the applying alone over the decoding.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "control/wire.h"
#include "vpn_ipc_node.h"
#include "vpn_ipc_status.h"
#include "vpn_node_map.h"
#include "wg/meshsock.h"
#include "wg/router.h"

#include "../support/map_text.h"
#include "../support/ratio_reporter.h"

namespace {

namespace control = pemvo::control;
namespace wg = pemvo::wg;
namespace agent = pemvo::agent;

constexpr int kPeers = 1000;

const std::string& update_text() {
  static const std::string text = pemvo::bench::map_text(kPeers, kPeers / 2);
  return text;
}

// A socket that sends nothing: nothing is sent while a map is applied.
struct NoSocket final : wg::DatagramSocket {
  bool try_send_to(const wg::SocketAddress&, std::span<const std::uint8_t>) override { return false; }
  pemvo::base::Task<pemvo::base::Result<std::pair<std::size_t, wg::SocketAddress>>> receive_from(
      std::span<std::uint8_t>) override {
    co_return pemvo::base::Error("none");
  }
  wg::SocketAddress local_address() const override { return {}; }
};

void decode(benchmark::State& state) {
  for (auto _ : state) {
    auto m = control::parse_map_response(update_text());
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(decode)->Unit(benchmark::kMillisecond);

void decode_and_apply(benchmark::State& state) {
  control::MapResponse stored = *control::parse_map_response(pemvo::bench::map_text(kPeers));
  wg::Key32 key{};
  key[0] = 1;
  auto router = wg::router_new(
      key, [](const wg::Key32&, std::vector<std::uint8_t>) { return false; },
      [](std::vector<std::uint8_t>) { return false; });
  wg::router_apply_netmap(*router, stored);
  auto ms = wg::meshsock_new(router, key, key, std::make_shared<NoSocket>());
  wg::meshsock_apply_netmap(*ms, stored.peers);
  auto view = std::make_shared<agent::DataPlaneView>(router, ms, std::nullopt);
  for (auto _ : state) {
    auto update = control::parse_map_response(update_text());
    agent::merge_map_update(stored, std::move(*update));
    wg::router_apply_netmap(*router, stored);
    wg::meshsock_apply_netmap(*ms, stored.peers);
    view->set_network_map(std::make_shared<const control::MapResponse>(stored));
    auto text = agent::format_status(stored);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(decode_and_apply)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  pemvo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double d = reporter.time("decode"), both = reporter.time("decode_and_apply");
  if (d > 0) std::printf("applying one changed peer of %d: %.2fx the decoding (goal: at most 3x)\n", kPeers, (both - d) / d);
  benchmark::Shutdown();
  return 0;
}
