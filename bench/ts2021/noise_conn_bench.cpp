// NoiseConn reading 64 MiB of recorded transport frames from memory, against
// the anchor, raw read + AEAD open: the same 16 KiB reads from the recording
// into one small buffer, each whole frame opened with EVP ChaCha20-Poly1305
// from there, the rest of a cut frame moved to the front. Printed at the
// end: NoiseConnRead's bytes/s over the anchor's (goal ≥ 0.85), median of
// the repetitions with the least and most:
//
//   ts2021_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//
// BareEvpOpen, the opens alone over the recording in place, is the ceiling.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "base/async.h"
#include "ts2021/noise_conn.h"

#include "../support/ratio_reporter.h"

namespace {

using namespace pemvo;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kTotal = 64u << 20;

ts2021::TransportKeys keys() {
  ts2021::TransportKeys k;
  k.send_key.fill(0x11);
  k.recv_key.fill(0x22);
  return k;
}

// Full frames as the server sends them, about 64 MiB of plaintext.
const Bytes& recorded() {
  static const Bytes frames = [] {
    Bytes out;
    const Bytes pt(ts2021::kMaxFramePlaintext, 0x5A);
    ts2021::ChaChaPoly seal(keys().recv_key);
    for (std::uint64_t n = 0; n * pt.size() < kTotal; ++n) (void)ts2021::noise_seal_frame_into(seal, n, pt, out);
    return out;
  }();
  return frames;
}

// Hands out the recording 16 KiB at a time, as a socket would.
class Replay final : public ts2021::ByteStream {
 public:
  explicit Replay(const Bytes& b) : b_(b) {}
  ts2021::Awaitable<base::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    const std::size_t n = std::min({buf.size(), b_.size() - at_, std::size_t{16384}});
    std::copy_n(b_.data() + at_, n, buf.data());
    at_ += n;
    co_return n;
  }
  ts2021::Awaitable<base::Result<std::size_t>> write_some(std::span<const std::uint8_t> buf) override {
    co_return buf.size();
  }
  void close() override {}

 private:
  const Bytes& b_;
  std::size_t at_ = 0;
};

void NoiseConnRead(benchmark::State& state) {
  const Bytes& frames = recorded();
  base::Runtime rt;
  std::size_t total = 0;
  for (auto _ : state) {
    total += rt.block_on([&]() -> base::Task<std::size_t> {
      ts2021::NoiseConn conn(std::make_unique<Replay>(frames), keys());
      Bytes dst(65536);
      std::size_t got = 0;
      for (;;) {
        auto r = co_await conn.read_some(dst);
        if (!r.ok() || *r == 0) break;
        got += *r;
      }
      co_return got;
    }());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
}

// Opens the `len` sealed bytes of frame `n` into `out` with EVP alone.
bool open_frame(EVP_CIPHER_CTX* ctx, std::uint64_t n, const std::uint8_t* sealed, std::size_t len, Bytes& out) {
  const auto nonce = ts2021::nonce_be(n);
  int outl = 0;
  return EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
         EVP_DecryptUpdate(ctx, out.data(), &outl, sealed, static_cast<int>(len - 16)) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<std::uint8_t*>(sealed + len - 16)) == 1 &&
         EVP_DecryptFinal_ex(ctx, out.data() + outl, &outl) == 1;
}

void BareEvpOpen(benchmark::State& state) {
  const Bytes& frames = recorded();
  const auto key = keys().recv_key;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
  Bytes out(ts2021::kMaxFramePlaintext);
  std::size_t total = 0;
  for (auto _ : state) {
    std::uint64_t n = 0;
    for (std::size_t at = 0; at < frames.size(); ++n) {
      const std::size_t len = (std::size_t{frames[at + 1]} << 8) | frames[at + 2];
      if (!open_frame(ctx, n, frames.data() + at + 3, len, out)) state.SkipWithError("open failed");
      total += len - 16;
      at += 3 + len;
    }
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
}

void RawReadAndOpen(benchmark::State& state) {
  const Bytes& frames = recorded();
  const auto key = keys().recv_key;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
  Bytes in(16384 + 3 + ts2021::kMaxFrameCiphertext);
  Bytes out(65536);
  std::size_t total = 0;
  for (auto _ : state) {
    std::uint64_t n = 0;
    std::size_t head = 0, tail = 0;
    for (std::size_t read = 0; read < frames.size();) {
      std::memmove(in.data(), in.data() + head, tail - head);
      tail -= head;
      head = 0;
      const std::size_t got = std::min<std::size_t>(16384, frames.size() - read);
      std::memcpy(in.data() + tail, frames.data() + read, got);  // the socket's read
      read += got;
      tail += got;
      while (tail - head >= 3) {
        const std::size_t len = (std::size_t{in[head + 1]} << 8) | in[head + 2];
        if (tail - head < 3 + len) break;
        if (!open_frame(ctx, n++, in.data() + head + 3, len, out)) state.SkipWithError("open failed");
        total += len - 16;
        head += 3 + len;
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
}

BENCHMARK(BareEvpOpen)->Unit(benchmark::kMillisecond);
BENCHMARK(RawReadAndOpen)->Unit(benchmark::kMillisecond);
BENCHMARK(NoiseConnRead)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  pemvo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  using R = pemvo::bench::RatioReporter;
  std::printf("NoiseConn read / raw read + AEAD open: %s wall, %s CPU (goal >= 0.85)\n",
              R::text(reporter.speed_ratio("NoiseConnRead", "RawReadAndOpen")).c_str(),
              R::text(reporter.cpu_speed_ratio("NoiseConnRead", "RawReadAndOpen")).c_str());
  std::printf("NoiseConn read / opens alone in place: %s wall\n",
              R::text(reporter.speed_ratio("NoiseConnRead", "BareEvpOpen")).c_str());
  benchmark::Shutdown();
  return 0;
}
