// Message codec against protoc's own C++ code on the same schema, and the
// buffered frame reader on a socketpair against its anchor, BM_SplitFrames:
// the same stream read with plain blocking read() calls and split into the
// same frames in a minimal loop (goal for 100-byte frames: TakeFrames, the
// reader driven as the session drives it, >= 0.8 x SplitFrames). NextFrame
// (a coroutine call per frame) and BM_RawRead (bytes read and never split)
// are context only.
// The socketpair pairs run five times, interleaved; the ratios' median,
// least and greatest are printed at the end. Pin it to two cores on a
// shared machine: `taskset -c 4,5 rd_proto_bench`.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>
#include <sodium.h>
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
#include "rd_core/crypto.h"
#include "rd_core/frame.h"
#include "rd_core/frame_io.h"
#include "rd_proto/rd.h"

#include "../support/ratio_reporter.h"
#include "../support/spread.h"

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

// The buffered reader over the socketpair. kTakeReady: driven as the session
// drives it, frames already whole in the buffer taken with take_buffered,
// then those whose bytes are waiting in the socket with try_next_frame (no
// coroutine call for either), next_frame only waiting when none has arrived;
// otherwise next_frame for every frame.
template <bool kTakeReady>
void frames_through_reader(benchmark::State& state) {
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
    // As the session sets its socket: a read of what has arrived is one call.
    sock.non_blocking(true);
    size_t got = 0;
    boost::asio::co_spawn(
        ctx,
        [&]() -> rd_core::Awaitable<void> {
          rd_core::FrameReader reader(sock);
          for (;;) {
            if constexpr (kTakeReady) {
              if (std::vector<uint8_t> payload; reader.take_buffered(payload)) {
                benchmark::DoNotOptimize(payload.data());
                ++got;
                continue;
              }
            }
            std::optional<rd_core::FrameRead> ready;
            if constexpr (kTakeReady) ready = reader.try_next_frame();
            if (!ready) {
              // Named first: g++ 12 mishandles class temporaries inside co_await.
              auto waited = co_await reader.next_frame();
              ready.emplace(std::move(waited));
            }
            auto& r = *ready;
            if (!r.ok() || !*r) break;
            benchmark::DoNotOptimize((*r)->data());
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
void BM_NextFrame(benchmark::State& state) { frames_through_reader<false>(state); }
void BM_TakeFrames(benchmark::State& state) { frames_through_reader<true>(state); }

// The fair anchor: the same stream read with plain blocking read() calls
// into a buffer the size of FrameReader's 64 KiB receive buffer and split
// into the same frames, each payload handed out in a vector of its own as
// next_frame hands it out. A frame larger than the buffer is read straight
// into its vector, as FrameReader reads one.
void BM_SplitFrames(benchmark::State& state) {
  size_t payload = static_cast<size_t>(state.range(0));
  auto header = rd_core::encode_frame_header(payload);
  size_t frame_size = header->size + payload;
  size_t frames = kStreamBytes / frame_size;
  std::vector<uint8_t> buf(rd_core::FrameBuffer::kInitialCapacity);
  Placement place;
  for (auto _ : state) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    std::thread writer = start_writer(place, sv[0], payload, frames);
    size_t got = 0;
    size_t have = 0;
    bool ended = false;
    while (!ended) {
      ssize_t n = read(sv[1], buf.data() + have, buf.size() - have);
      if (n <= 0) break;
      have += static_cast<size_t>(n);
      size_t at = 0;
      while (have - at >= 1) {
        const size_t hn = (buf[at] & 3u) + 1;
        if (have - at < hn) break;
        uint32_t h = 0;
        for (size_t i = 0; i < hn; ++i) h |= static_cast<uint32_t>(buf[at + i]) << (8 * i);
        const size_t len = h >> 2;
        const uint8_t* p = buf.data() + at + hn;
        if (have - at - hn >= len) {
          std::vector<uint8_t> frame(p, p + len);
          benchmark::DoNotOptimize(frame.data());
          ++got;
          at += hn + len;
          continue;
        }
        if (hn + len > buf.size()) {
          std::vector<uint8_t> frame(len);
          size_t part = have - at - hn;
          std::memcpy(frame.data(), p, part);
          while (part < len) {
            ssize_t m = read(sv[1], frame.data() + part, len - part);
            if (m <= 0) break;
            part += static_cast<size_t>(m);
          }
          if (part < len) ended = true;
          benchmark::DoNotOptimize(frame.data());
          ++got;
          at = have;
        }
        break;
      }
      std::memmove(buf.data(), buf.data() + at, have - at);
      have -= at;
    }
    writer.join();
    close(sv[0]);
    close(sv[1]);
    if (got != frames) state.SkipWithError("frames lost");
  }
  state.SetBytesProcessed(state.iterations() * frames * frame_size);
}

// Context only: the same stream read with plain blocking read() calls and
// never split into frames, into a buffer of 64 KiB for small frames and of
// the frame's size for large ones.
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

// ---- sealed 200 KB frames over a socketpair

// The frame layer alone: FrameReader::next_frame and open_frame_in_place
// against the anchor, blocking read() of each frame into a vector of its size
// and crypto_secretbox_open_easy into a reused buffer (goal: >= 0.9 x).
constexpr size_t kSealedPayload = 200 * 1024;

const rd_core::Key32& sealed_key() {
  static const rd_core::Key32 key = [] {
    rd_core::Key32 k;
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 3 + 1);
    return k;
  }();
  return key;
}

// Every frame of the stream, sealed in order, headers included.
const std::vector<uint8_t>& sealed_stream() {
  static const std::vector<uint8_t> stream = [] {
    rd_core::FrameKey send(sealed_key());
    std::vector<uint8_t> picture(kSealedPayload);
    for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
    std::vector<uint8_t> out;
    while (out.size() + kSealedPayload < kStreamBytes) {
      auto f = rd_core::encode_frame(rd_core::seal_frame(send, picture));
      out.insert(out.end(), f->begin(), f->end());
    }
    return out;
  }();
  return stream;
}
size_t sealed_frames() { return sealed_stream().size() / (kSealedPayload + rd_core::kTagBytes + 3); }

std::thread start_stream_writer(const Placement& place, int fd) {
  return std::thread([&place, fd] {
    place.pin_writer();
    const auto& s = sealed_stream();
    size_t done = 0;
    while (done < s.size()) {
      ssize_t w = write(fd, s.data() + done, s.size() - done);
      if (w <= 0) return;
      done += static_cast<size_t>(w);
    }
    shutdown(fd, SHUT_WR);
  });
}

void BM_SealedNextFrame(benchmark::State& state) {
  (void)sealed_stream();
  Placement place;
  for (auto _ : state) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    std::thread writer = start_stream_writer(place, sv[0]);
    boost::asio::io_context ctx;
    boost::asio::local::stream_protocol::socket sock(ctx, boost::asio::local::stream_protocol(), sv[1]);
    size_t got = 0;
    bool failed = false;
    boost::asio::co_spawn(
        ctx,
        [&]() -> rd_core::Awaitable<void> {
          rd_core::FrameReader reader(sock);
          rd_core::FrameKey key(sealed_key());
          for (;;) {
            auto r = co_await reader.next_frame();
            if (!r.ok() || !*r) break;
            auto at = rd_core::open_frame_in_place(key, **r);
            if (!at.ok()) failed = true;
            benchmark::DoNotOptimize((*r)->data() + *at);
            ++got;
          }
        },
        boost::asio::detached);
    ctx.run();
    writer.join();
    close(sv[0]);
    if (failed || got != sealed_frames()) state.SkipWithError("frames lost");
  }
  state.SetBytesProcessed(state.iterations() * sealed_stream().size());
}

bool read_exact(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void BM_SealedRawRead(benchmark::State& state) {
  (void)sealed_stream();
  Placement place;
  std::vector<uint8_t> plain(kSealedPayload);
  for (auto _ : state) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    std::thread writer = start_stream_writer(place, sv[0]);
    size_t got = 0;
    bool failed = false;
    for (uint64_t counter = 1;; ++counter) {
      uint8_t h[4] = {};
      if (!read_exact(sv[1], h, 1)) break;
      const size_t hn = (h[0] & 3u) + 1;
      if (hn > 1 && !read_exact(sv[1], h + 1, hn - 1)) break;
      uint32_t v = 0;
      for (size_t i = 0; i < hn; ++i) v |= uint32_t{h[i]} << (8 * i);
      std::vector<uint8_t> sealed(v >> 2);
      if (!read_exact(sv[1], sealed.data(), sealed.size())) break;
      const auto nonce = rd_core::frame_nonce(counter);
      if (crypto_secretbox_open_easy(plain.data(), sealed.data(), sealed.size(), nonce.data(),
                                     sealed_key().data()) != 0)
        failed = true;
      benchmark::DoNotOptimize(plain.data());
      ++got;
    }
    writer.join();
    close(sv[0]);
    close(sv[1]);
    if (failed || got != sealed_frames()) state.SkipWithError("frames lost");
  }
  state.SetBytesProcessed(state.iterations() * sealed_stream().size());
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

// Anchor and ours in turn, five times each, so that both see the same load.
constexpr int kRounds = 5;
void frame_pairs(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
}
void register_frame_benchmarks() {
  for (int round = 0; round < kRounds; ++round) {
    for (int64_t size : {int64_t{100}, int64_t{1} << 20}) {
      frame_pairs(benchmark::RegisterBenchmark("BM_SplitFrames", BM_SplitFrames)->Arg(size));
      frame_pairs(benchmark::RegisterBenchmark("BM_NextFrame", BM_NextFrame)->Arg(size));
      frame_pairs(benchmark::RegisterBenchmark("BM_TakeFrames", BM_TakeFrames)->Arg(size));
      frame_pairs(benchmark::RegisterBenchmark("BM_RawRead", BM_RawRead)->Arg(size));
    }
    frame_pairs(benchmark::RegisterBenchmark("BM_SealedRawRead", BM_SealedRawRead));
    frame_pairs(benchmark::RegisterBenchmark("BM_SealedNextFrame", BM_SealedNextFrame));
  }
}
BENCHMARK(BM_AwaitableCopyFloor)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  register_frame_benchmarks();
  benchmark::Initialize(&argc, argv);
  pemvo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* size : {"100", "1048576"}) {
    const std::string suffix = std::string("/") + size + "/iterations:3/real_time";
    const auto anchor = reporter.repeats("BM_SplitFrames" + suffix);
    const auto ours = reporter.repeats("BM_TakeFrames" + suffix);
    const auto next = reporter.repeats("BM_NextFrame" + suffix);
    const auto raw = reporter.repeats("BM_RawRead" + suffix);
    if (anchor.empty() || anchor.size() != ours.size()) continue;
    std::vector<double> ratio, next_ratio, context;
    for (size_t i = 0; i < ours.size(); ++i) {
      ratio.push_back(anchor[i] / ours[i]);
      if (i < next.size()) next_ratio.push_back(anchor[i] / next[i]);
      if (i < raw.size()) context.push_back(raw[i] / ours[i]);
    }
    std::printf("frames of %s bytes: TakeFrames / SplitFrames %s%s; NextFrame / SplitFrames %s; TakeFrames / RawRead %s\n",
                size, pemvo::bench::spread_text(pemvo::bench::spread_of(ratio)).c_str(),
                std::string(size) == "100" ? " (goal >= 0.8)" : "",
                pemvo::bench::spread_text(pemvo::bench::spread_of(next_ratio)).c_str(),
                pemvo::bench::spread_text(pemvo::bench::spread_of(context)).c_str());
  }
  {
    const std::string suffix = "/iterations:3/real_time";
    const auto anchor = reporter.repeats("BM_SealedRawRead" + suffix);
    const auto ours = reporter.repeats("BM_SealedNextFrame" + suffix);
    if (!anchor.empty() && anchor.size() == ours.size()) {
      std::vector<double> ratio;
      for (size_t i = 0; i < ours.size(); ++i) ratio.push_back(anchor[i] / ours[i]);
      std::printf("sealed 200 KB frames: NextFrame + open in place / raw read + open %s (goal >= 0.9)\n",
                  pemvo::bench::spread_text(pemvo::bench::spread_of(ratio)).c_str());
    }
  }
  return 0;
}
