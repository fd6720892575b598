// DERP frames over a scripted stream, and the NaCl box.
#include <gtest/gtest.h>

#include "../ts2021/memory_stream.h"
#include "base/async.h"
#include "derp/box.h"
#include "derp/frame.h"
#include "ts2021/noise.h"

namespace pemvo::derp {
namespace {

using ts2021::test::Eof;
using ts2021::test::Fail;
using ts2021::test::MemoryStream;
using Bytes = std::vector<std::uint8_t>;

// One type byte, then the payload length in big-endian order: n = 1200 (0x04b0) gives 00 00 04 b0.
// The length does not include these five bytes.
Bytes header(std::uint8_t type, std::uint32_t n) {
  return {type, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
}

// Runs one read to its end on a runtime of its own, so the tests can stay plain synchronous code.
base::Result<DerpFrame> read_from(MemoryStream& s) {
  base::Runtime rt;
  return rt.block_on(derp_read_frame(s));
}

TEST(DerpFrame, Reads) {
  {
    // N = 0: no payload read (the end that follows would fail one).
    MemoryStream s({header(0x12, 0), Eof{}});
    auto f = read_from(s);
    ASSERT_TRUE(f.ok()) << f.error().report();
    EXPECT_EQ(f.value().type, 0x12);
    EXPECT_TRUE(f.value().payload.empty());
  }
  {
    // The limit itself, arriving in pieces.
    Bytes payload(kMaxDerpPayload, 0xAB);
    // Three read steps: the header, 1000 bytes and the remainder. The reader has to keep reading
    // until the announced length is complete.
    MemoryStream s({header(5, kMaxDerpPayload), Bytes(payload.begin(), payload.begin() + 1000),
                    Bytes(payload.begin() + 1000, payload.end())});
    auto f = read_from(s);
    ASSERT_TRUE(f.ok()) << f.error().report();
    EXPECT_EQ(f.value().payload, payload);
  }
}

TEST(DerpFrame, ReadFailures) {
  struct Row {
    const char* name;
    // What the stream delivers, step by step. A Fail step also acts as a tripwire: in the oversize
    // row its text would replace the expected one if the reader went on to the payload.
    std::deque<ts2021::test::ReadStep> script;
    const char* text;
    bool eof_kind;
  } rows[] = {
      {"oversize, nothing more read", {header(5, kMaxDerpPayload + 1), Fail{"payload was read"}}, "DERP 幀過大 66593",
       false},
      {"end before the first byte", {Eof{}}, "early eof", true},
      {"end after 3 header bytes", {Bytes{5, 0, 0}, Eof{}}, "early eof", true},
      {"end inside the payload", {header(5, 10), Bytes(4, 1), Eof{}}, "early eof", true},
      {"other read errors pass through", {header(5, 10), Fail{"connection reset"}}, "connection reset", false},
  };
  // Not const, because each script is moved into its stream.
  for (auto& r : rows) {
    MemoryStream s(std::move(r.script));
    auto f = read_from(s);
    ASSERT_FALSE(f.ok()) << r.name;
    EXPECT_EQ(f.error().message(), r.text) << r.name;
    // Checked in both directions: an early end must carry the end-of-stream code, and the oversize
    // and reset rows must not, so callers can tell a closed connection from other failures.
    EXPECT_EQ(f.error().code() == ts2021::make_error_code(ts2021::StreamErrc::kUnexpectedEof), r.eof_kind) << r.name;
  }
}

TEST(DerpFrame, WriteIsOneBufferAndFailsOnWriteZero) {
  base::Runtime rt;
  MemoryStream ok;
  const Bytes payload(1200, 7);
  ASSERT_TRUE(rt.block_on(derp_write_frame(ok, kSendPacket, payload)).ok());
  // Header and payload must leave in a single write of 1205 bytes, not as two separate writes.
  EXPECT_EQ(ok.write_calls, 1);
  Bytes want = header(kSendPacket, 1200);
  want.insert(want.end(), payload.begin(), payload.end());
  EXPECT_EQ(ok.written, want);

  // A stream that takes no bytes must end the write with an error; retrying would never make
  // progress.
  MemoryStream zero({}, MemoryStream::WriteMode::kZero);
  auto st = rt.block_on(derp_write_frame(zero, kPong, payload));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "write zero");
}

// Gives fixed, distinct keys: seed 1 starts at 31 and seed 2 at 62, each counting up by one per
// byte.
ts2021::Key32 key_of(std::uint8_t seed) {
  ts2021::Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed * 31 + i);
  return k;
}

TEST(DerpBox, SealOpenWithSwappedPairsAndEveryTamperedByte) {
  const auto a = key_of(1), b = key_of(2);
  const Nonce24 nonce{9, 8, 7};
  const Bytes plain = {'h', 'e', 'l', 'l', 'o'};
  // Sealing uses one side's private key and the other's public key. Opening with the opposite pair
  // derives the same shared secret.
  auto box = derp_box_seal(a, public_key_of(b), nonce, plain);
  ASSERT_TRUE(box);
  // The box is the text plus a 16-byte authentication tag, so 5 bytes become 21.
  ASSERT_EQ(box->size(), 16 + plain.size());
  EXPECT_EQ(derp_box_open(b, public_key_of(a), nonce, *box), plain);
  // One flipped bit at any position, in the tag or in the text, must make opening fail rather than
  // return altered data.
  for (std::size_t i = 0; i < box->size(); ++i) {
    Bytes bad = *box;
    bad[i] ^= 0x01;
    EXPECT_FALSE(derp_box_open(b, public_key_of(a), nonce, bad)) << "box byte " << i;
  }
  for (std::size_t i = 0; i < nonce.size(); ++i) {
    Nonce24 bad = nonce;
    bad[i] ^= 0x80;
    EXPECT_FALSE(derp_box_open(b, public_key_of(a), bad, *box)) << "nonce byte " << i;
  }
}

TEST(DerpBox, ShortEmptyAndLowOrderInputs) {
  const auto a = key_of(1), b = key_of(2);
  const Nonce24 nonce{};
  // Fifteen bytes cannot hold even the tag, so this must be refused on length.
  EXPECT_FALSE(derp_box_open(b, public_key_of(a), nonce, Bytes(15, 0)));
  auto empty = derp_box_seal(a, public_key_of(b), nonce, {});
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->size(), 16u);
  auto opened = derp_box_open(b, public_key_of(a), nonce, *empty);
  ASSERT_TRUE(opened);
  // An opened empty message is an engaged result with no bytes, which is different from a failed
  // opening.
  EXPECT_TRUE(opened->empty());

  // Low-order points give an all-zero shared secret: no box either way.
  ts2021::Key32 zero{}, one{};
  // As Curve25519 coordinates, 0 and 1 are both low-order points: multiplying by a clamped private
  // key gives zero whatever the key is.
  one[0] = 1;
  for (const auto& low : {zero, one}) {
    EXPECT_FALSE(derp_box_seal(a, low, nonce, Bytes{1, 2}));
    EXPECT_FALSE(derp_box_open(a, low, nonce, *empty));
  }
}

}  // namespace
}  // namespace pemvo::derp
