// A map message that changes one peer of 1,000: decoding it (the anchor)
// against decoding and applying it as the node does (merge, router, path
// selection, the shared copy, the status text). Each iteration moves the
// next peer, so every applied message really changes one peer and no
// iteration repeats the last one's work. The ratio printed at the end is the
// applying alone over the decoding, median of the repetitions:
//
//   vpn_node_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "control/wire.h"
#include "vpn_node/ipc_node.h"
#include "vpn_node/ipc_status.h"
#include "vpn_node/map.h"
#include "meshsock/meshsock.h"
#include "wg/router.h"

#include "../support/map_text.h"
#include "../support/ratio_reporter.h"

namespace {

namespace control = pemvo::control;
namespace wg = pemvo::wg;
namespace meshsock = pemvo::meshsock;
namespace vpn_node = pemvo::vpn_node;

constexpr int kPeers = 1000;

// The message of the `n`-th move, made outside the timed part.
std::string update_text(long n) { return pemvo::bench::map_text_after_moves(kPeers, n); }

// A socket that sends nothing: nothing is sent while a map is applied.
struct NoSocket final : meshsock::DatagramSocket {
  bool try_send_to(const meshsock::SocketAddress&, std::span<const std::uint8_t>) override { return false; }
  pemvo::base::Task<pemvo::base::Result<std::pair<std::size_t, meshsock::SocketAddress>>> receive_from(
      std::span<std::uint8_t>) override {
    co_return pemvo::base::Error("none");
  }
  meshsock::SocketAddress local_address() const override { return {}; }
};

void decode(benchmark::State& state) {
  long n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string text = update_text(++n);
    state.ResumeTiming();
    auto m = control::parse_map_response(text);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(decode)->Unit(benchmark::kMillisecond);

void decode_and_apply(benchmark::State& state) {
  control::MapResponse stored = *control::parse_map_response(update_text(0));
  wg::Key32 key{};
  key[0] = 1;
  auto router = wg::router_new(
      key, [](const wg::Key32&, std::vector<std::uint8_t>) { return false; },
      [](const wg::Key32&, std::vector<std::uint8_t>) { return false; });
  wg::router_apply_netmap(*router, stored);
  auto ms = meshsock::meshsock_new(router, key, key, std::make_shared<NoSocket>());
  meshsock::meshsock_apply_netmap(*ms, stored.peers);
  auto view = std::make_shared<vpn_node::DataPlaneView>(router, ms, std::nullopt);
  long n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string text = update_text(++n);
    state.ResumeTiming();
    auto update = control::parse_map_response(text);
    vpn_node::merge_map_update(stored, std::move(*update));
    wg::router_apply_netmap(*router, stored);
    meshsock::meshsock_apply_netmap(*ms, stored.peers);
    view->set_network_map(std::make_shared<const control::MapResponse>(stored));
    auto status = vpn_node::format_status(stored);
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(decode_and_apply)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  pemvo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Per repetition: (decode_and_apply - decode) / decode = both/decode - 1.
  auto s = reporter.speed_ratio("decode", "decode_and_apply");
  s.median -= 1, s.min -= 1, s.max -= 1;
  std::printf("applying one changed peer of %d (a different one each time): %s the decoding (goal: at most 3x)\n",
              kPeers, pemvo::bench::RatioReporter::text(s).c_str());
  benchmark::Shutdown();
  return 0;
}
