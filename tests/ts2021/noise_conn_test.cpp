/*
 * Drives the framed, encrypted connection over an in-memory stream, and its codec directly where
 * the exact moment of decryption matters. Incoming frames are sealed by the test with the
 * connection's receive key and fed through a read script; outgoing frames are captured and opened
 * with its send key. Each direction has its own counter starting at 0, so frames must be made and
 * opened in order. The write tests also cover buffering, back-pressure and a stream that accepts
 * nothing.
 */
#include "ts2021/noise_conn.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/async.h"
#include "memory_stream.h"

namespace pemvo::ts2021 {
namespace {

using test::Eof;
using test::Fail;
using test::MemoryStream;
using test::ReadStep;
using Bytes = std::vector<std::uint8_t>;

// The two keys differ, so code that mixed up the directions would fail authentication.
TransportKeys our_keys() {
  TransportKeys k;
  k.send_key.fill(0x11);
  k.recv_key.fill(0x22);
  return k;
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A frame as the server sends it (sealed with our receive key).
Bytes frame(std::uint64_t counter, const Bytes& pt) {
  auto f = noise_seal_frame(our_keys().recv_key, counter, pt);
  EXPECT_TRUE(f.ok());
  return f.ok() ? *f : Bytes{};
}
Bytes frame(std::uint64_t counter, std::string_view s) { return frame(counter, bytes_of(s)); }

// Joins frames into one chunk, so that a single read of the inner stream can return several of
// them.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Reads until the end or an error, one entry per read: the bytes, "<end>",
// or "!" + the error text. Stops after an error plus one more read.
std::vector<std::string> read_all(std::deque<ReadStep> steps, std::size_t dst_size) {
  base::Runtime rt;
  return rt.block_on([&]() -> base::Task<std::vector<std::string>> {
    // The connection lives inside the coroutine, and block_on runs it to completion before the
    // captured steps and dst_size go out of scope.
    NoiseConn conn(std::make_unique<MemoryStream>(std::move(steps)), our_keys());
    std::vector<std::string> out;
    Bytes dst(dst_size);
    bool failed = false;
    // The bound keeps a connection that never ends or fails from hanging the test.
    for (int i = 0; i < 64; ++i) {
      auto r = co_await conn.read_some(dst);
      if (!r.ok()) {
        out.push_back("!" + r.error().message());
        // The read after the first error shows what the connection does next: repeat the error,
        // report the end, or hand out plaintext it still held. A second error ends the loop even
        // if data came between.
        if (failed) break;
        failed = true;
        continue;
      }
      if (*r == 0) {
        out.push_back("<end>");
        break;
      }
      out.emplace_back(dst.begin(), dst.begin() + static_cast<std::ptrdiff_t>(*r));
    }
    co_return out;
  }());
}

// Only the three header bytes, with the length in big-endian order: 4094 becomes 0f fe. With no
// body in the script, a refusal has to come from the header alone.
Bytes header(std::uint8_t type, unsigned len) {
  return {type, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
}

TEST(Ts2021NoiseConn, ReadSideTable) {
  const Bytes hello = frame(0, "hello");
  // 4077 bytes of plaintext plus the 16-byte tag give 4093, the largest length a frame may
  // declare.
  const Bytes full = frame(0, Bytes(4077, 'x'));
  Bytes flipped = hello;
  // The last byte belongs to the tag, so the header stays valid and only authentication can fail.
  flipped.back() ^= 1;
  const std::string bad_auth = "!幀驗證失敗（計數或金鑰不符）";
  const std::string cut = "!幀不完整就關閉";
  struct Case {
    const char* name;
    std::deque<ReadStep> steps;
    std::size_t dst;
    std::vector<std::string> want;
  };
  // In the 10-byte case, 15 and 10 bytes of plaintext come out as 10, 10 and 5: the second read
  // spans the frame boundary. Bad headers and failed authentication are reported again on the next
  // read, whereas a cut-off frame is reported once and then reads as the end. Only the end of the
  // stream exactly between frames counts as clean.
  const std::vector<Case> cases = {
      {"empty frame is consumed silently", {cat({frame(0, ""), frame(1, "hi")}), Eof{}}, 64, {"hi", "<end>"}},
      {"two frames in one read, 10-byte reads",
       {cat({frame(0, "abcdefghijklmno"), frame(1, "pqrstuvwxy")}), Eof{}},
       10,
       {"abcdefghij", "klmnopqrst", "uvwxy", "<end>"}},
      {"frame split over three reads",
       {Bytes(hello.begin(), hello.begin() + 2), Bytes(hello.begin() + 2, hello.begin() + 10),
        Bytes(hello.begin() + 10, hello.end()), Eof{}},
       64,
       {"hello", "<end>"}},
      {"length 15 refused on its header", {header(4, 15)}, 64, {"!幀長度 15 不合法（16..=4093）", "!幀長度 15 不合法（16..=4093）"}},
      {"length 4094 refused on its header", {header(4, 4094)}, 64, {"!幀長度 4094 不合法（16..=4093）", "!幀長度 4094 不合法（16..=4093）"}},
      {"length 4093 accepted", {full, Eof{}}, 8192, {std::string(4077, 'x'), "<end>"}},
      {"type 2 refused on its header", {header(2, 100)}, 64, {"!非 record 幀 2", "!非 record 幀 2"}},
      {"one flipped bit", {flipped}, 64, {bad_auth, bad_auth}},
      // Every whole frame is opened before any is handed out, so the error comes
      // first and the good frame's plaintext is still delivered after it.
      {"replayed frame", {cat({hello, hello})}, 64, {bad_auth, "hello", bad_auth}},
      {"swapped frames", {cat({frame(1, "b"), frame(0, "a")})}, 64, {bad_auth, bad_auth}},
      {"frame sealed with the wrong key",
       {*noise_seal_frame(our_keys().send_key, 0, bytes_of("x"))}, 64, {bad_auth, bad_auth}},
      {"end right after a whole frame", {hello, Eof{}}, 64, {"hello", "<end>"}},
      {"end with nothing", {Eof{}}, 64, {"<end>"}},
      {"end one byte into a header", {Bytes{4}, Eof{}}, 64, {cut, "<end>"}},
      {"end two bytes into a header", {cat({hello, Bytes{4, 0}}), Eof{}}, 64, {"hello", cut, "<end>"}},
      {"end inside a frame body", {Bytes(hello.begin(), hello.end() - 1), Eof{}}, 64, {cut, "<end>"}},
      {"inner error passes through", {Fail{"connection reset"}}, 64, {"!connection reset", "!connection reset"}},
  };
  // read_all takes the steps by value, so playing a script does not use up the table.
  for (const auto& c : cases) EXPECT_EQ(read_all(c.steps, c.dst), c.want) << c.name;
}

TEST(Ts2021NoiseConn, ReadDecryptsEveryWholeFrameBeforeDelivering) {
  // Frame 0 whole plus half of frame 1: only frame 0 is opened.
  NoiseCodec codec(our_keys());
  const Bytes f1 = frame(1, "second");
  // The five bytes of the second frame are its header and two bytes of its body.
  codec.feed(cat({frame(0, "first"), Bytes(f1.begin(), f1.begin() + 5)}));
  Bytes dst(2);
  auto r = codec.read(dst);
  ASSERT_TRUE(r.ok());
  // "first" leaves in pieces of at most two bytes: "fi" here, then "rs", then "t".
  EXPECT_EQ(r->n, 2u);
  EXPECT_EQ(codec.recv_counter(), 1u);
  codec.feed(Bytes(f1.begin() + 5, f1.end()));
  // Buffered plaintext goes out before the new frame is looked at.
  r = codec.read(dst);
  // The counter moves when a frame is opened. It is still 1 although the rest of the second frame
  // has arrived, because "rst" was still waiting.
  EXPECT_EQ(codec.recv_counter(), 1u);
  Bytes big(64);
  r = codec.read(big);
  ASSERT_TRUE(r.ok());
  // There is room for 64 bytes but only "t" comes back: this read does not go on to open the next
  // frame.
  EXPECT_EQ(std::string(big.begin(), big.begin() + static_cast<std::ptrdiff_t>(r->n)), "t");
  r = codec.read(big);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(big.begin(), big.begin() + static_cast<std::ptrdiff_t>(r->n)), "second");
  EXPECT_EQ(codec.recv_counter(), 2u);
}

// Opens frames as the server would, checking each counter in turn.
std::vector<Bytes> open_frames(const Bytes& wire) {
  std::vector<Bytes> out;
  // The server receives what we send, so it opens with our send key.
  ChaChaPoly server(our_keys().send_key);
  std::size_t at = 0;
  // Counting starts at 0, so wire must begin with the first frame the connection ever sealed.
  for (std::uint64_t counter = 0; at < wire.size(); ++counter) {
    EXPECT_EQ(wire[at], kTypeRecord);
    // The declared length covers ciphertext and tag but not the three header bytes, hence the step
    // of 3 + len below.
    const std::size_t len = (std::size_t{wire[at + 1]} << 8) | wire[at + 2];
    Bytes pt(len - kAeadTag);
    EXPECT_TRUE(server.open(nonce_be(counter), {}, {wire.data() + at + 3, len}, pt)) << counter;
    out.push_back(pt);
    at += 3 + len;
  }
  return out;
}

TEST(Ts2021NoiseConn, WritesCutIntoFramesWithCounters) {
  base::Runtime rt;
  rt.block_on([]() -> base::Task<void> {
    auto owned = std::make_unique<MemoryStream>();
    MemoryStream& inner = *owned;
    NoiseConn conn(std::move(owned), our_keys());
    Bytes data(10000);
    // The pattern repeats every 256 bytes and 4077 is not a multiple of that, so swapped or
    // repeated frames would not match data.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    std::vector<std::size_t> taken;
    std::span<const std::uint8_t> rest = data;
    while (!rest.empty()) {
      auto n = co_await conn.write_some(rest);
      EXPECT_TRUE(n.ok());
      taken.push_back(*n);
      rest = rest.subspan(*n);
    }
    // One write takes at most one frame's worth of plaintext: 4077 + 4077 + 1846 = 10000. The
    // caller has to loop over the rest.
    EXPECT_EQ(taken, (std::vector<std::size_t>{4077, 4077, 1846}));
    EXPECT_EQ(inner.write_calls, 0) << "writes are buffered until a flush";
    EXPECT_TRUE((co_await conn.flush()).ok());
    auto frames = open_frames(inner.written);
    EXPECT_EQ(frames.size(), 3u);
    if (frames.size() == 3) {
      EXPECT_EQ(cat({frames[0], frames[1], frames[2]}), data);
    }
    // Zero bytes offered: one empty frame.
    auto zero = co_await conn.write_some({});
    EXPECT_EQ(*zero, 0u);
    // Three data frames plus the empty one: an empty frame uses up a counter as well.
    EXPECT_EQ(conn.codec().send_counter(), 4u);
  }());
}

TEST(Ts2021NoiseConn, WritePushesBackPast16372WaitingBytes) {
  base::Runtime rt;
  rt.block_on([]() -> base::Task<void> {
    auto owned = std::make_unique<MemoryStream>(std::deque<ReadStep>{}, MemoryStream::WriteMode::kStall);
    MemoryStream& inner = *owned;
    NoiseConn conn(std::move(owned), our_keys());
    // Each chunk fills a frame: 4077 + 16 for the tag + 3 for the header = 4096 bytes.
    const Bytes chunk(4077, 1);
    // Four full frames (16,384 bytes) go into the buffer without touching the stream.
    for (int i = 0; i < 4; ++i) {
      auto n = co_await conn.write_some(chunk);
      EXPECT_EQ(*n, 4077u);
    }
    EXPECT_EQ(conn.codec().waiting(), 16384u);
    EXPECT_EQ(inner.write_calls, 0);
    // The fifth has to wait for the stream, which accepts nothing.
    auto r = co_await base::select(conn.write_some(chunk), inner.write_reached.wait());
    // Index 1 is the second awaitable: the stream was asked to write, while the connection's own
    // write had not finished.
    EXPECT_EQ(r.index(), 1u);
    // The fifth chunk has not been sealed. Sealing before there was room would use up a counter
    // for data the caller was never told was accepted.
    EXPECT_EQ(conn.codec().send_counter(), 4u);
  }());
}

TEST(Ts2021NoiseConn, StreamTakingNothingIsWriteZero) {
  base::Runtime rt;
  rt.block_on([]() -> base::Task<void> {
    NoiseConn conn(std::make_unique<MemoryStream>(std::deque<ReadStep>{}, MemoryStream::WriteMode::kZero),
                   our_keys());
    // This succeeds because the frame is only buffered; the stream is first touched by the flush.
    EXPECT_TRUE((co_await conn.write_some(bytes_of("x"))).ok());
    auto st = co_await conn.flush();
    // Accepting zero bytes of a non-empty buffer has to be an error, since retrying would make no
    // progress.
    EXPECT_FALSE(st.ok());
    if (!st.ok()) {
      EXPECT_EQ(st.error().message(), "write zero");
      EXPECT_EQ(st.error().code(), make_error_code(StreamErrc::kWriteZero));
    }
  }());
}

}  // namespace
}  // namespace pemvo::ts2021
