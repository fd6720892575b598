// Sealed frames against the bare secretbox call on the same buffers: the
// frame layer should add no more than a counter, a nonce and one allocation.
// Compare Seal/N with RawSeal/N (and Open/N with RawOpen/N) at each size.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstring>
#include <vector>

#include "rd_core/crypto.h"

namespace {

using pemvo::rd_core::Bytes;
using pemvo::rd_core::FrameKey;
using pemvo::rd_core::Key32;

Key32 bench_key() {
  Key32 k;
  for (int i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(i);
  return k;
}

void Seal(benchmark::State& state) {
  FrameKey key(bench_key());
  Bytes payload(static_cast<size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    Bytes out = pemvo::rd_core::seal_frame(key, payload);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The same work without the frame layer: a fresh output buffer per call, as
// a caller without our wrapper would need, and a counter nonce.
void RawSeal(benchmark::State& state) {
  Key32 key = bench_key();
  Bytes payload(static_cast<size_t>(state.range(0)), 0x5A);
  uint64_t counter = 0;
  for (auto _ : state) {
    uint8_t nonce[24] = {};
    ++counter;
    memcpy(nonce, &counter, 8);
    Bytes out(payload.size() + crypto_secretbox_MACBYTES);
    crypto_secretbox_easy(out.data(), payload.data(), payload.size(), nonce, key.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Opening needs a fresh sealed frame per counter value; seal a window of
// frames up front and open them in a loop, restarting the key each window.
constexpr int kWindow = 64;

void Open(benchmark::State& state) {
  FrameKey sender(bench_key());
  Bytes payload(static_cast<size_t>(state.range(0)), 0x5A);
  std::vector<Bytes> sealed;
  for (int i = 0; i < kWindow; ++i) sealed.push_back(pemvo::rd_core::seal_frame(sender, payload));
  FrameKey receiver(bench_key());
  int i = 0;
  for (auto _ : state) {
    if (i == kWindow) {
      receiver = FrameKey(bench_key());
      i = 0;
    }
    auto out = pemvo::rd_core::open_frame(receiver, sealed[i++]);
    if (!out.ok()) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void RawOpen(benchmark::State& state) {
  Key32 key = bench_key();
  FrameKey sender(key);
  Bytes payload(static_cast<size_t>(state.range(0)), 0x5A);
  std::vector<Bytes> sealed;
  for (int i = 0; i < kWindow; ++i) sealed.push_back(pemvo::rd_core::seal_frame(sender, payload));
  uint64_t counter = 0;
  int i = 0;
  for (auto _ : state) {
    if (i == kWindow) {
      counter = 0;
      i = 0;
    }
    uint8_t nonce[24] = {};
    ++counter;
    memcpy(nonce, &counter, 8);
    const Bytes& in = sealed[i++];
    Bytes out(in.size() - crypto_secretbox_MACBYTES);
    if (crypto_secretbox_open_easy(out.data(), in.data(), in.size(), nonce, key.data()) != 0)
      state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

#define SIZES Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20)
BENCHMARK(Seal)->SIZES;
BENCHMARK(RawSeal)->SIZES;
BENCHMARK(Open)->SIZES;
BENCHMARK(RawOpen)->SIZES;

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
