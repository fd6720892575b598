/*
 * Decodes each zstd frame twice under the same limits, once in a single call and once piece by
 * piece, and requires the same content or the same error message from both. The frames come from
 * the real compressor or are written by hand where a header needs an exact window size. The limits
 * cover the output size, the window, and whether bytes after the first frame are refused.
 */
#include "base/zstd.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <string>
#include <system_error>

#include "base/encoding.h"

namespace pemvo::base {
namespace {

Bytes compress(const Bytes& plain) {
  // ZSTD_compressBound gives the worst-case size, so the buffer has room even for input that does
  // not shrink; the resize below then cuts it to the bytes written.
  Bytes out(ZSTD_compressBound(plain.size()));
  size_t n = ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

Bytes unhex(std::string_view text) { return hex_decode(text).value(); }

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Zstd, LimitsAndErrors) {
  const Bytes plain(1000, 'a');
  const Bytes frame = compress(plain);
  // Hand-made frames: magic, a descriptor without content size, the window
  // descriptor (exponent << 3: window 2^(10 + exponent)), one raw last block
  // holding "A". Only the announced window differs.
  const Bytes window_27 = unhex("28b52ffd0088090000" "41");
  // 0x88 is 17 << 3, a window of 2^27 bytes, and 0x90 is 18 << 3, one of 2^28. Both frames hold
  // one byte, so a refusal comes from the announced window and not from the output cap.
  const Bytes window_28 = unhex("28b52ffd0090090000" "41");
  const std::string too_much_memory = "Frame requires too much memory for decoding";

  struct Case {
    const char* name;
    Bytes input;
    ZstdLimits limits;
    // An empty Bytes here is a success with no output, as in the "empty content" case; only
    // nullopt means failure.
    std::optional<Bytes> want;  // or the error below
    std::string error;
  };
  const Case cases[] = {
      {"exactly the output cap", frame, {.max_output = 1000}, plain, ""},
      {"one byte over the cap", frame, {.max_output = 999}, std::nullopt, kZstdOutputTooLarge},
      {"cut short", Bytes(frame.begin(), frame.end() - 1), {.max_output = 1000}, std::nullopt,
       kZstdCutShort},
      {"trailing byte refused", concat(frame, {0}), {.max_output = 1000}, std::nullopt,
       kZstdTrailing},
      {"trailing junk left unread", concat(frame, {'x', 'y'}),
       {.max_output = 1000, .refuse_trailing = false}, plain, ""},
      {"second frame left unread", concat(frame, frame),
       {.max_output = 1000, .refuse_trailing = false}, plain, ""},
      {"not a frame", Bytes{'a', 'b', 'c', 'd'}, {.max_output = 1000}, std::nullopt,
       "Unknown frame descriptor"},
      {"empty input", Bytes{}, {.max_output = 1000}, std::nullopt, kZstdCutShort},
      {"empty content", compress({}), {.max_output = 0}, Bytes{}, ""},
      {"window at the default limit", window_27, {.max_output = 16}, Bytes{'A'}, ""},
      {"window over the default limit", window_28, {.max_output = 16}, std::nullopt,
       too_much_memory},
      {"window over a smaller limit", window_27,
       {.window_limit = size_t{1} << 20, .max_output = 16}, std::nullopt, too_much_memory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = zstd_decompress_capped(c.input, c.limits);
    // The piece by piece decoding agrees, its pieces joined.
    Bytes joined;
    size_t produced = 0;
    auto pieces = zstd_decompress_pieces(c.input, c.limits, produced, [&](std::span<const uint8_t> p) {
      joined.insert(joined.end(), p.begin(), p.end());
    });
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, *c.want);
      ASSERT_TRUE(pieces.ok()) << pieces.error().message();
      EXPECT_EQ(joined, *c.want);
      EXPECT_EQ(produced, c.want->size());
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
      // Compared both ways: the output cap error must carry value_too_large, and other failures,
      // such as a frame cut short, must not.
      EXPECT_EQ(got.error().code() == std::errc::value_too_large,
                c.error == kZstdOutputTooLarge);
      ASSERT_FALSE(pieces.ok());
      EXPECT_EQ(pieces.error().message(), c.error);
      EXPECT_EQ(pieces.error().code() == std::errc::value_too_large,
                c.error == kZstdOutputTooLarge);
    }
  }
}

}  // namespace
}  // namespace pemvo::base
