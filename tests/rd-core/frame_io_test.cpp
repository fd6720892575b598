// Frame stream operations: exact reads, buffered reads, abandoned reads.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "rd_core/frame_io.h"

namespace pemvo::rd_core {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// A stream that delivers scripted chunks, then end of stream.
class ScriptedStream : public ByteStream {
 public:
  ScriptedStream(std::vector<uint8_t> data, size_t chunk) {
    for (size_t i = 0; i < data.size(); i += chunk)
      chunks_.emplace_back(data.begin() + i, data.begin() + std::min(data.size(), i + chunk));
  }
  Awaitable<size_t> read_some(std::span<uint8_t> buf, std::error_code& ec) override {
    ++reads;
    ec.clear();
    if (chunks_.empty()) co_return 0;
    auto& c = chunks_.front();
    size_t n = std::min(buf.size(), c.size());
    std::copy(c.begin(), c.begin() + n, buf.begin());
    c.erase(c.begin(), c.begin() + n);
    if (c.empty()) chunks_.pop_front();
    co_return n;
  }
  Awaitable<size_t> write_some(std::span<const uint8_t> buf, std::error_code& ec) override {
    ec.clear();
    size_t n = std::min(buf.size(), accept_per_write);
    written.insert(written.end(), buf.begin(), buf.begin() + n);
    co_return n;
  }
  int reads = 0;
  size_t accept_per_write = SIZE_MAX;
  std::vector<uint8_t> written;

 private:
  std::deque<std::vector<uint8_t>> chunks_;
};

template <class F>
void run(F body) {
  asio::io_context ctx;
  std::exception_ptr failure;
  asio::co_spawn(ctx, body(), [&](std::exception_ptr e) { failure = e; });
  ctx.run();
  if (failure) std::rethrow_exception(failure);
}

std::string describe(const FrameRead& r) {
  if (!r.ok()) return "error: " + r.error().message();
  if (!*r) return "end";
  return "frame of " + std::to_string((*r)->size());
}

// How read_all takes frames: read_frame, next_frame, or as the session
// does, try_next_frame first and next_frame only when it has nothing.
enum class Way { kExact, kNext, kTakeReady };

// Reads until end or error.
std::vector<std::string> read_all(std::vector<uint8_t> data, size_t chunk, Way way, int* reads = nullptr) {
  std::vector<std::string> out;
  ScriptedStream s(std::move(data), chunk);
  run([&]() -> Awaitable<void> {
    FrameReader reader(s);
    for (;;) {
      // (No co_await inside ?: — g++ 12 miscompiles it.)
      FrameRead r = base::Error("unset");
      std::optional<FrameRead> ready;
      if (way == Way::kTakeReady) ready = reader.try_next_frame();
      if (ready) {
        r = std::move(*ready);
      } else if (way == Way::kExact) {
        r = co_await read_frame(s);
      } else {
        r = co_await reader.next_frame();
      }
      out.push_back(describe(r));
      if (!r.ok() || !*r) break;
    }
  });
  if (reads) *reads = s.reads;
  return out;
}

using V = std::vector<std::string>;

TEST(FrameStream, ReadersAgreeOnTheCommonCases) {
  struct Case {
    const char* what;
    std::vector<uint8_t> input;
    V buffered;
    V exact;
  };
  const Case cases[] = {
      {"closed at once", {}, {"end"}, {"end"}},
      {"frame then close", {0x08, 1, 2}, {"frame of 2", "end"}, {"frame of 2", "end"}},
      {"two empty frames", {0, 0}, {"frame of 0", "frame of 0", "end"},
       {"frame of 0", "frame of 0", "end"}},
      {"4-byte header for 5 bytes", {0x17, 0, 0, 0, 1, 2, 3, 4, 5}, {"frame of 5", "end"},
       {"frame of 5", "end"}},
      {"closed inside the payload", {0x05, 0x41}, {"error: connection closed mid-packet"},
       {"error: early eof"}},
      {"closed after header and one byte", {0x08, 0x41}, {"error: connection closed mid-packet"},
       {"error: early eof"}},
      {"closed inside the header", {0x02, 0x00}, {"error: connection closed mid-packet"},
       {"error: early eof"}},
      {"header above 64 MiB", {0x07, 0, 0, 0x10}, {"error: packet too big"},
       {"error: packet too big"}},
      // Behind a frame, so that a reader taking what is buffered meets them there.
      {"frame, then a header above 64 MiB", {0x08, 1, 2, 0x07, 0, 0, 0x10},
       {"frame of 2", "error: packet too big"}, {"frame of 2", "error: packet too big"}},
      {"frame, then closed inside the next payload", {0x08, 1, 2, 0x05, 0x41},
       {"frame of 2", "error: connection closed mid-packet"}, {"frame of 2", "error: early eof"}},
      {"frames of 0, 1 and 2 bytes in one read", {0x00, 0x04, 7, 0x08, 1, 2},
       {"frame of 0", "frame of 1", "frame of 2", "end"}, {"frame of 0", "frame of 1", "frame of 2", "end"}},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{1000}, size_t{1}}) {  // in one read, and one byte at a time
      EXPECT_EQ(read_all(c.input, chunk, Way::kNext), c.buffered) << c.what << ", chunk " << chunk;
      EXPECT_EQ(read_all(c.input, chunk, Way::kTakeReady), c.buffered) << c.what << ", chunk " << chunk;
      EXPECT_EQ(read_all(c.input, chunk, Way::kExact), c.exact) << c.what << ", chunk " << chunk;
    }
  }
}

TEST(FrameStream, OneByteAtATimeGivesTheFrameOnceAfterTheLastByte) {
  std::vector<uint8_t> data = {0x01, 0x01};  // 2-byte header, 64 bytes
  for (int i = 0; i < 64; ++i) data.push_back(static_cast<uint8_t>(i));
  int reads = 0;
  EXPECT_EQ(read_all(data, 1, Way::kNext, &reads), (V{"frame of 64", "end"}));
  EXPECT_EQ(reads, 66 + 1);
}

TEST(FrameStream, SmallFramesAreReadAWholeBufferAtATime) {
  // The start of a frame left at the end of the buffer moves to the front
  // before the next read, so that each read may take all that has arrived
  // (here 40000 bytes at a time) and not only what fits behind it.
  std::vector<uint8_t> payload(100, 0x42);
  const auto frame = *encode_frame(payload);
  std::vector<uint8_t> stream;
  while (stream.size() < 10 * FrameBuffer::kInitialCapacity) stream.insert(stream.end(), frame.begin(), frame.end());
  const size_t chunk = 40000;
  int reads = 0;
  const V got = read_all(stream, chunk, Way::kNext, &reads);
  ASSERT_EQ(got.size(), stream.size() / frame.size() + 1);
  EXPECT_EQ(got.back(), "end");
  // One read per chunk, and one more for the end.
  EXPECT_EQ(size_t(reads), (stream.size() + chunk - 1) / chunk + 1);
}

TEST(FrameStream, LargeFramesAcrossManyReads) {
  // Larger than the room the reader sets aside for a frame at first.
  std::vector<uint8_t> payload(5 * 1024 * 1024 + 7);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 31);
  auto frame = encode_frame(payload);
  ASSERT_TRUE(frame.ok());
  std::vector<uint8_t> twice = *frame;
  twice.insert(twice.end(), frame->begin(), frame->end());
  for (bool buffered : {true, false}) {
    ScriptedStream s(twice, 5000);
    run([&]() -> Awaitable<void> {
      FrameReader reader(s);
      for (int i = 0; i < 2; ++i) {
        FrameRead r = base::Error("unset");
        if (buffered) {
          r = co_await reader.next_frame();
        } else {
          r = co_await read_frame(s);
        }
        EXPECT_TRUE(r.ok() && *r && **r == payload);
      }
    });
  }
}

TEST(FrameStream, VideoSizedFramesBypassTheReceiveBuffer) {
  // Frames of a few hundred KiB are read into the vector handed out: the
  // receive buffer keeps its first size, whatever the read sizes.
  std::vector<std::vector<uint8_t>> payloads;
  std::vector<uint8_t> stream;
  for (size_t size : {200u * 1024, 100u, 200u * 1024 + 3, 70u * 1024, 5u}) {
    std::vector<uint8_t> p(size);
    for (size_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(i * 13 + size);
    auto f = encode_frame(p);
    stream.insert(stream.end(), f->begin(), f->end());
    payloads.push_back(std::move(p));
  }
  for (size_t chunk : {size_t{1000}, size_t{65536}, stream.size()}) {
    ScriptedStream s(stream, chunk);
    run([&]() -> Awaitable<void> {
      FrameReader reader(s);
      for (const auto& want : payloads) {
        FrameRead r = co_await reader.next_frame();
        EXPECT_TRUE(r.ok() && *r && **r == want) << "chunk " << chunk << ", frame of " << want.size();
        EXPECT_LE(reader.buffer().capacity(), FrameBuffer::kInitialCapacity) << "chunk " << chunk;
      }
      FrameRead end = co_await reader.next_frame();
      EXPECT_EQ(describe(end), "end");
    });
  }
}

TEST(FrameStream, StreamingVideoFramesTakeOneReadEach) {
  // While video streams in, the read that ends a frame brings the next
  // frame's header with it: one read per frame, plus the first and the end.
  constexpr int kFrames = 4;
  std::vector<uint8_t> payload(200 * 1024);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 29);
  const auto frame = *encode_frame(payload);
  std::vector<uint8_t> stream;
  for (int i = 0; i < kFrames; ++i) stream.insert(stream.end(), frame.begin(), frame.end());
  ScriptedStream s(stream, stream.size());
  run([&]() -> Awaitable<void> {
    FrameReader reader(s);
    for (int i = 0; i < kFrames; ++i) {
      FrameRead r = co_await reader.next_frame();
      EXPECT_TRUE(r.ok() && *r && **r == payload) << "frame " << i;
    }
    EXPECT_EQ(describe(co_await reader.next_frame()), "end");
  });
  EXPECT_EQ(s.reads, kFrames + 2);
}

TEST(FrameStream, PooledBuffersAreReusedOnlyOnceNothingViewsThem) {
  // Sizes about a reused buffer: the same, smaller, then larger.
  const size_t sizes[] = {200 * 1024, 200 * 1024 + 5, 150 * 1024, 120 * 1024, 300 * 1024};
  std::vector<std::vector<uint8_t>> payloads;
  std::vector<uint8_t> stream;
  for (size_t size : sizes) {
    std::vector<uint8_t> p(size);
    for (size_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(i * 7 + payloads.size() * 41);
    auto f = encode_frame(p);
    stream.insert(stream.end(), f->begin(), f->end());
    payloads.push_back(std::move(p));
  }
  for (size_t chunk : {size_t{1000}, stream.size()}) {
    ScriptedStream s(stream, chunk);
    auto pool = std::make_shared<FramePool>();
    run([&]() -> Awaitable<void> {
      FrameReader reader(s);
      reader.use_pool(pool);
      auto next = [&]() -> Awaitable<std::shared_ptr<const std::vector<uint8_t>>> {
        FrameRead r = co_await reader.next_frame();
        if (!r.ok() || !*r) co_return nullptr;
        co_return pool->hold(std::move(**r));
      };
      auto first = co_await next();
      if (!first) {
        ADD_FAILURE() << "no frame, chunk " << chunk;
        co_return;
      }
      auto view = first;  // a picture still showing the first frame
      first.reset();
      const uint8_t* first_bytes = view->data();
      auto second = co_await next();
      if (!second) {
        ADD_FAILURE() << "no frame, chunk " << chunk;
        co_return;
      }
      EXPECT_TRUE(*second == payloads[1]) << "chunk " << chunk;
      EXPECT_TRUE(*view == payloads[0]) << "chunk " << chunk;
      // Once the last view is gone, the next frame lands in that buffer.
      view.reset();
      auto third = co_await next();
      if (!third) {
        ADD_FAILURE() << "no frame, chunk " << chunk;
        co_return;
      }
      EXPECT_EQ(third->data(), first_bytes) << "chunk " << chunk;
      EXPECT_TRUE(*third == payloads[2]) << "chunk " << chunk;
      third.reset();
      second.reset();
      for (size_t i = 3; i < payloads.size(); ++i) {
        auto got = co_await next();
        if (!got) {
          ADD_FAILURE() << "no frame, chunk " << chunk;
          co_return;
        }
        EXPECT_TRUE(*got == payloads[i]) << "chunk " << chunk << ", frame " << i;
      }
      EXPECT_EQ(describe(co_await reader.next_frame()), "end");
    });
  }
}

TEST(FrameStream, TryNextFrameTakesOnlyWhatHasArrived) {
  // Over a real socket, in blocking mode (the reader asks how much waits)
  // and in non-blocking mode (the read alone tells): what is waiting there
  // counts, and nothing waits.
  for (const bool non_blocking : {false, true}) {
    SCOPED_TRACE(non_blocking ? "non-blocking" : "blocking");
    asio::io_context ctx;
    asio::local::stream_protocol::socket from(ctx), to(ctx);
    asio::local::connect_pair(from, to);
    to.non_blocking(non_blocking);
    // Room for every write below before anything reads.
    from.set_option(asio::socket_base::send_buffer_size(4 << 20));
    std::vector<uint8_t> small(100, 0x11), big(200 * 1024);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 5);
    const auto small_f = *encode_frame(small), big_f = *encode_frame(big);
    auto describe_try = [](const std::optional<FrameRead>& r) { return r ? describe(*r) : "nothing yet"; };
    FrameReader reader(to);

    EXPECT_EQ(describe_try(reader.try_next_frame()), "nothing yet");
    asio::write(from, asio::buffer(small_f));
    // The big frame in two parts, the second sent after a try.
    const size_t cut = big_f.size() / 3;
    asio::write(from, asio::buffer(big_f.data(), cut));
    EXPECT_EQ(describe_try(reader.try_next_frame()), "frame of 100");
    EXPECT_EQ(describe_try(reader.try_next_frame()), "nothing yet");
    asio::write(from, asio::buffer(big_f.data() + cut, big_f.size() - cut));
    auto got = reader.try_next_frame();
    ASSERT_TRUE(got && got->ok() && **got);
    EXPECT_TRUE(***got == big);

    // A frame begun by a try is finished by next_frame, and the end is found.
    asio::write(from, asio::buffer(big_f.data(), cut));
    EXPECT_EQ(describe_try(reader.try_next_frame()), "nothing yet");
    asio::write(from, asio::buffer(big_f.data() + cut, big_f.size() - cut));
    from.shutdown(asio::socket_base::shutdown_send);
    std::vector<std::string> rest;
    asio::co_spawn(
        ctx,
        [&]() -> Awaitable<void> {
          for (;;) {
            FrameRead r = co_await reader.next_frame();
            rest.push_back(r.ok() && *r && **r == big ? "the big frame" : describe(r));
            if (!r.ok() || !*r) break;
          }
        },
        asio::detached);
    ctx.run();
    EXPECT_EQ(rest, (V{"the big frame", "end"}));
  }
}

TEST(FrameStream, TryNextFrameAtTheEnd) {
  // What a try meets once the peer has closed: a socket in blocking mode
  // cannot tell the end from silence without waiting, one in non-blocking
  // mode can; next_frame finds the end either way, and a close inside a
  // frame is an error whichever call meets it.
  struct Case {
    const char* what;
    bool non_blocking;
    std::vector<uint8_t> sent;
    V tries;
    const char* next;
  };
  const Case cases[] = {
      {"blocking, between frames", false, {0x08, 1, 2}, {"frame of 2", "nothing yet"}, "end"},
      {"non-blocking, between frames", true, {0x08, 1, 2}, {"frame of 2", "end"}, "end"},
      {"non-blocking, inside a frame", true, {0x08, 1}, {"error: connection closed mid-packet"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context ctx;
    asio::local::stream_protocol::socket from(ctx), to(ctx);
    asio::local::connect_pair(from, to);
    to.non_blocking(c.non_blocking);
    asio::write(from, asio::buffer(c.sent));
    from.shutdown(asio::socket_base::shutdown_send);
    FrameReader reader(to);
    V tries;
    for (size_t i = 0; i < c.tries.size(); ++i) {
      auto r = reader.try_next_frame();
      tries.push_back(r ? describe(*r) : "nothing yet");
    }
    EXPECT_EQ(tries, c.tries);
    if (c.next == nullptr) continue;
    std::string next;
    asio::co_spawn(
        ctx, [&]() -> Awaitable<void> { next = describe(co_await reader.next_frame()); }, asio::detached);
    ctx.run();
    EXPECT_EQ(next, c.next);
  }
}

TEST(FrameStream, WriteFrame) {
  ScriptedStream s({}, 1);
  s.accept_per_write = 3;  // partial writes are continued
  std::vector<uint8_t> payload = {1, 2, 3, 4, 5};
  run([&]() -> Awaitable<void> {
    auto st = co_await write_frame(s, payload);
    EXPECT_TRUE(st.ok());
  });
  EXPECT_EQ(s.written, (std::vector<uint8_t>{0x14, 1, 2, 3, 4, 5}));

  ScriptedStream zero({}, 1);
  zero.accept_per_write = 0;
  run([&]() -> Awaitable<void> {
    auto st = co_await write_frame(zero, payload);
    EXPECT_FALSE(st.ok());
    if (!st.ok()) {
      EXPECT_EQ(st.error().code(), make_error_code(FrameErrc::kWriteZero));
    }
  });

  // Only the length is looked at before refusing.
  static const uint8_t byte = 0;
  std::span<const uint8_t> huge(&byte, size_t{1} << 30);
  ScriptedStream none({}, 1);
  run([&]() -> Awaitable<void> {
    auto st = co_await write_frame(none, huge);
    EXPECT_FALSE(st.ok());
    if (!st.ok()) {
      EXPECT_EQ(st.error().message(), "frame too large");
    }
  });
  EXPECT_TRUE(none.written.empty());
}

TEST(FrameStream, AbandonedNextFrameResumesWithNothingLost) {
  // A small frame lives in the receive buffer, a large one is gathered apart.
  for (size_t size : {size_t{1000}, size_t{1} << 20}) {
    asio::io_context ctx;
    asio::local::stream_protocol::socket a(ctx), b(ctx);
    asio::local::connect_pair(a, b);
    std::vector<uint8_t> payload(size);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 13);
    auto frame = encode_frame(payload);
    ASSERT_TRUE(frame.ok());
    size_t half = frame->size() / 2;
    bool done = false;
    asio::co_spawn(
        ctx,
        [&]() -> Awaitable<void> {
          FrameReader reader(b);
          auto w = byte_stream(a);
          const std::vector<uint8_t> small = {7};
          // Half a frame arrives; the read loses a race against a timer. How much
          // of it the reader took by then depends on the machine's load.
          bool half_written = false;
          asio::co_spawn(
              ctx,
              [&]() -> Awaitable<void> {
                co_await asio::async_write(a, asio::buffer(frame->data(), half), asio::use_awaitable);
                half_written = true;
              },
              asio::detached);
          asio::steady_timer t(ctx, std::chrono::milliseconds(100));
          auto first = co_await (reader.next_frame() || t.async_wait(asio::use_awaitable));
          EXPECT_EQ(first.index(), 1u);
          EXPECT_LE(reader.pending_bytes(), half);
          // The rest arrives once the first half is out (two writes at once would
          // interleave), followed by one more frame.
          asio::co_spawn(
              ctx,
              [&]() -> Awaitable<void> {
                asio::steady_timer poll(ctx);
                while (!half_written) {
                  poll.expires_after(std::chrono::milliseconds(1));
                  co_await poll.async_wait(asio::use_awaitable);
                }
                co_await asio::async_write(
                    a, asio::buffer(frame->data() + half, frame->size() - half),
                    asio::use_awaitable);
                auto st = co_await write_frame(*w, small);
                EXPECT_TRUE(st.ok());
              },
              asio::detached);
          FrameRead r = co_await reader.next_frame();
          EXPECT_TRUE(r.ok() && *r && **r == payload);
          FrameRead next = co_await reader.next_frame();
          EXPECT_TRUE(next.ok() && *next && **next == small);
          done = true;
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    ctx.run();
    EXPECT_TRUE(done) << size;
  }
}

// Every read races another operation, and often loses; each frame must still
// come out exactly once, in order.
TEST(FrameStream, RacedReadsNeverDropOrRepeatFrames) {
  asio::io_context ctx;
  asio::local::stream_protocol::socket a(ctx), b(ctx);
  asio::local::connect_pair(a, b);
  constexpr int kFrames = 400;
  std::mt19937 rng(7);
  std::vector<uint8_t> stream;
  for (int i = 0; i < kFrames; ++i) {
    size_t len = i % 50 == 7 ? 300000 + rng() % 1000 : 2 + rng() % 150;
    std::vector<uint8_t> p(len, static_cast<uint8_t>(i));
    p[0] = static_cast<uint8_t>(i >> 8);
    auto f = encode_frame(p);
    ASSERT_TRUE(f.ok());
    stream.insert(stream.end(), f->begin(), f->end());
  }
  // Everything is already in the socket, so reads complete at once and often
  // just before the other branch of a race wins.
  std::thread writer([&] {
    size_t at = 0;
    std::mt19937 wr(3);
    while (at < stream.size()) {
      size_t n = std::min<size_t>(stream.size() - at, 1 + wr() % 5000);
      asio::write(a, asio::buffer(stream.data() + at, n));
      at += n;
    }
    a.shutdown(asio::socket_base::shutdown_send);
  });
  std::vector<int> got;
  asio::co_spawn(
      ctx,
      [&]() -> Awaitable<void> {
        FrameReader reader(b);
        for (int i = 0;; ++i) {
          FrameRead f = base::Error("unset");
          if (i % 3 == 0) {
            // The other branch completes at once: the read it cancels has often
            // completed already, or the frame was already buffered.
            auto r = co_await (asio::post(ctx, asio::use_awaitable) || reader.next_frame());
            if (r.index() == 0) continue;
            f = std::move(std::get<1>(r));
          } else if (i % 3 == 1) {
            asio::steady_timer t(ctx, std::chrono::microseconds(rng() % 30));
            auto r = co_await (reader.next_frame() || t.async_wait(asio::use_awaitable));
            if (r.index() == 1) continue;
            f = std::move(std::get<0>(r));
          } else {
            f = co_await reader.next_frame();
          }
          if (!f.ok() || !*f) {
            EXPECT_TRUE(f.ok()) << f.error().message();
            break;
          }
          got.push_back((**f)[0] * 256 + (**f).back());
        }
      },
      asio::detached);
  ctx.run();
  writer.join();
  ASSERT_EQ(got.size(), static_cast<size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) ASSERT_EQ(got[i], i) << i;
}

}  // namespace
}  // namespace pemvo::rd_core
