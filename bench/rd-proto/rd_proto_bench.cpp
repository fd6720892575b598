// Message codec against protoc's own C++ code on the same schema, and the
// buffered frame reader against raw read() on a socketpair.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "rd.pb.h"
#include "rd_core/frame.h"
#include "rd_core/frame_io.h"
#include "rd_proto/rd.h"

namespace {

using namespace pemvo;
template <class T>
using Awaitable = rd_core::Awaitable<T>;

rd_proto::Message video_message() {
  rd_proto::Message m;
  auto& v = m.mutable_video_frame();
  v.display = 1;
  auto& f = v.mutable_h264s().frames.emplace_back();
  std::vector<uint8_t> data(200 * 1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  f.data = rd_proto::Bytes(std::move(data));
  f.key = true;
  f.pts = 123456;
  return m;
}

rd_proto::Message mouse_message() {
  rd_proto::Message m;
  auto& e = m.mutable_mouse_event();
  e.mask = 9;
  e.x = 100;
  e.y = -5;
  return m;
}

template <rd_proto::Message (*Make)()>
void BM_OursDecode(benchmark::State& state) {
  auto bytes = rd_proto::encode_message(Make());
  for (auto _ : state) {
    auto m = rd_proto::decode_message<rd_proto::Message>(std::span<const uint8_t>(bytes));
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(state.iterations() * bytes.size());
}

template <rd_proto::Message (*Make)()>
void BM_OursDecodeShared(benchmark::State& state) {
  rd_proto::Bytes bytes(rd_proto::encode_message(Make()));
  for (auto _ : state) {
    auto m = rd_proto::decode_message<rd_proto::Message>(bytes);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(state.iterations() * bytes.size());
}

template <rd_proto::Message (*Make)()>
void BM_ProtocDecode(benchmark::State& state) {
  auto bytes = rd_proto::encode_message(Make());
  for (auto _ : state) {
    pemvo::rd::Message m;
    bool ok = m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(state.iterations() * bytes.size());
}

template <rd_proto::Message (*Make)()>
void BM_OursEncode(benchmark::State& state) {
  auto m = Make();
  size_t n = 0;
  for (auto _ : state) {
    auto bytes = rd_proto::encode_message(m);
    n = bytes.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(state.iterations() * n);
}

template <rd_proto::Message (*Make)()>
void BM_ProtocEncode(benchmark::State& state) {
  auto bytes = rd_proto::encode_message(Make());
  pemvo::rd::Message m;
  m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  size_t n = 0;
  for (auto _ : state) {
    std::string s = m.SerializeAsString();
    n = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(state.iterations() * n);
}

BENCHMARK(BM_OursDecode<video_message>);
BENCHMARK(BM_OursDecodeShared<video_message>);
BENCHMARK(BM_ProtocDecode<video_message>);
BENCHMARK(BM_OursEncode<video_message>);
BENCHMARK(BM_ProtocEncode<video_message>);
BENCHMARK(BM_OursDecode<mouse_message>);
BENCHMARK(BM_ProtocDecode<mouse_message>);
BENCHMARK(BM_OursEncode<mouse_message>);
BENCHMARK(BM_ProtocEncode<mouse_message>);

// ---- frames over a socketpair

constexpr size_t kStreamBytes = 64 * 1024 * 1024;

// Both socketpair benchmarks put the reader and the writer on CPUs of their
// own (the first two the process may use, e.g. under `taskset -c 2,3`), so
// neither comparison depends on where the scheduler happens to put them.
// Restores the reader thread's CPU set when done.
class Placement {
 public:
  Placement() {
    CPU_ZERO(&saved_);
    if (pthread_getaffinity_np(pthread_self(), sizeof saved_, &saved_) != 0) return;
    int found = 0;
    for (int c = 0; c < CPU_SETSIZE && found < 2; ++c)
      if (CPU_ISSET(c, &saved_)) cpu_[found++] = c;
    if (found < 2) return;
    pinned_ = true;
    pin(cpu_[0]);
  }
  ~Placement() {
    if (pinned_) pthread_setaffinity_np(pthread_self(), sizeof saved_, &saved_);
  }
  void pin_writer() const {
    if (pinned_) pin(cpu_[1]);
  }

 private:
  static void pin(int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
  }
  cpu_set_t saved_;
  int cpu_[2] = {0, 0};
  bool pinned_ = false;
};

// Writes `frames` frames of `payload` bytes from another thread, then shuts
// the write side. The same writer feeds both benchmarks.
std::thread start_writer(const Placement& place, int fd, size_t payload, size_t frames) {
  return std::thread([&place, fd, payload, frames] {
    place.pin_writer();
    std::vector<uint8_t> chunk;
    std::vector<uint8_t> p(payload, 0x5A);
    auto one = rd_core::encode_frame(p);
    while (chunk.size() < 256 * 1024) chunk.insert(chunk.end(), one->begin(), one->end());
    size_t per_chunk = chunk.size() / one->size();
    size_t left = frames;
    while (left > 0) {
      size_t n = std::min(left, per_chunk);
      size_t bytes = n * one->size();
      size_t done = 0;
      while (done < bytes) {
        ssize_t w = write(fd, chunk.data() + done, bytes - done);
        if (w <= 0) return;
        done += static_cast<size_t>(w);
      }
      left -= n;
    }
    shutdown(fd, SHUT_WR);
  });
}

void BM_NextFrame(benchmark::State& state) {
  size_t payload = static_cast<size_t>(state.range(0));
  auto header = rd_core::encode_frame_header(payload);
  size_t frame_size = header->size + payload;
  size_t frames = kStreamBytes / frame_size;
  Placement place;
  for (auto _ : state) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    std::thread writer = start_writer(place, sv[0], payload, frames);
    boost::asio::io_context ctx;
    boost::asio::local::stream_protocol::socket sock(ctx, boost::asio::local::stream_protocol(),
                                                     sv[1]);
    size_t got = 0;
    boost::asio::co_spawn(
        ctx,
        [&]() -> rd_core::Awaitable<void> {
          rd_core::FrameReader reader(sock);
          for (;;) {
            auto r = co_await reader.next_frame();
            if (!r.ok() || !*r) break;
            ++got;
          }
        },
        boost::asio::detached);
    ctx.run();
    writer.join();
    close(sv[0]);
    if (got != frames) state.SkipWithError("frames lost");
  }
  state.SetBytesProcessed(state.iterations() * frames * frame_size);
}

// The same stream read with plain blocking read() calls: into a buffer the
// size of FrameReader's 64 KiB receive buffer for small frames, and for frames
// it gathers directly into a buffer the frame's size (at least as large as any
// read it makes there, so the baseline is never the weaker side).
void BM_RawRead(benchmark::State& state) {
  size_t payload = static_cast<size_t>(state.range(0));
  auto header = rd_core::encode_frame_header(payload);
  size_t frame_size = header->size + payload;
  size_t frames = kStreamBytes / frame_size;
  std::vector<uint8_t> buf(std::max<size_t>(rd_core::FrameBuffer::kInitialCapacity, payload));
  Placement place;
  for (auto _ : state) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    std::thread writer = start_writer(place, sv[0], payload, frames);
    size_t total = 0;
    for (;;) {
      ssize_t n = read(sv[1], buf.data(), buf.size());
      if (n <= 0) break;
      total += static_cast<size_t>(n);
    }
    writer.join();
    close(sv[0]);
    close(sv[1]);
    if (total != frames * frame_size) state.SkipWithError("bytes lost");
  }
  state.SetBytesProcessed(state.iterations() * frames * frame_size);
}

// What any next_frame with this interface costs at least: one awaitable call
// per frame, each returning a fresh vector holding a copy of the payload, for
// the same number of frames as BM_NextFrame but with no socket at all.
Awaitable<rd_core::FrameRead> copy_out(const std::vector<uint8_t>& from, size_t at, size_t n) {
  co_return std::optional<std::vector<uint8_t>>(
      std::vector<uint8_t>(from.begin() + at, from.begin() + at + n));
}

void BM_AwaitableCopyFloor(benchmark::State& state) {
  size_t payload = static_cast<size_t>(state.range(0));
  auto header = rd_core::encode_frame_header(payload);
  size_t frame_size = header->size + payload;
  size_t frames = kStreamBytes / frame_size;
  std::vector<uint8_t> source(std::max<size_t>(65536, 2 * frame_size), 0x5A);
  for (auto _ : state) {
    boost::asio::io_context ctx;
    size_t got = 0;
    boost::asio::co_spawn(
        ctx,
        [&]() -> Awaitable<void> {
          size_t at = 0;
          for (size_t i = 0; i < frames; ++i) {
            auto r = co_await copy_out(source, at, payload);
            if (!r.ok() || !*r) break;
            ++got;
            at += frame_size;
            if (at + frame_size > source.size()) at = 0;
          }
        },
        boost::asio::detached);
    ctx.run();
    if (got != frames) state.SkipWithError("frames lost");
  }
  state.SetBytesProcessed(state.iterations() * frames * frame_size);
}

BENCHMARK(BM_NextFrame)->Arg(100)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawRead)->Arg(100)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AwaitableCopyFloor)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
