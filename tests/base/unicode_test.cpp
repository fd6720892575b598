#include "base/unicode.h"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"

using namespace pemvo::base;

namespace {

TEST(Utf8, DecodesBoundaryScalarsAndRefusesMalformedSequences) {
  struct Case {
    std::string bytes;
    char32_t scalar;  // 0 with length 0: refused
    uint8_t length;
  } cases[] = {
      // Boundaries of each length.
      {"\x7F", 0x7F, 1},
      {"\xC2\x80", 0x80, 2},
      {"\xDF\xBF", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3},
      {"\xED\x9F\xBF", 0xD7FF, 3},
      {"\xEE\x80\x80", 0xE000, 3},
      {"\xEF\xBF\xBF", 0xFFFF, 3},
      {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      // Overlong forms of '/', U+07FF and U+FFFF.
      {"\xC0\xAF", 0, 0},
      {"\xC1\xBF", 0, 0},
      {"\xE0\x80\xAF", 0, 0},
      {"\xE0\x9F\xBF", 0, 0},
      {"\xF0\x80\x80\xAF", 0, 0},
      {"\xF0\x8F\xBF\xBF", 0, 0},
      // Surrogates, high and low.
      {"\xED\xA0\x80", 0, 0},
      {"\xED\xBF\xBF", 0, 0},
      // Past U+10FFFF, and lead bytes that never start a character.
      {"\xF4\x90\x80\x80", 0, 0},
      {"\xF5\x80\x80\x80", 0, 0},
      {"\xFF", 0, 0},
      // A stray continuation byte; sequences cut short or broken.
      {"\x80", 0, 0},
      {"\xC3", 0, 0},
      {"\xE4\xB8", 0, 0},
      {"\xF0\x9F\x98", 0, 0},
      {"\xE4" "A\xAD", 0, 0},
      {"\xF0\x9F\x98" "A", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const auto d = decode_utf8(c.bytes, 0);
    if (c.length == 0) {
      EXPECT_FALSE(d);
      EXPECT_FALSE(is_valid_utf8(c.bytes));
      // Within a long ASCII run too, where the validator skips eight at a time.
      EXPECT_FALSE(is_valid_utf8("0123456789" + c.bytes + "0123456789"));
    } else {
      ASSERT_TRUE(d);
      EXPECT_EQ(d->scalar, c.scalar);
      EXPECT_EQ(d->length, c.length);
      EXPECT_TRUE(is_valid_utf8("0123456789" + c.bytes + "0123456789"));
    }
  }
  // A decode at an offset reads only from there.
  const std::string mixed = "a\xE5\x90\x8D";
  EXPECT_EQ(decode_utf8(mixed, 1)->scalar, U'\u540D');
  EXPECT_FALSE(decode_utf8(mixed, 2));
  EXPECT_TRUE(is_valid_utf8(""));
}

TEST(Utf8, EveryScalarRoundTripsThroughTheEncoder) {
  // The encoder is independent of the decoder; every scalar value it writes
  // must come back whole, and every surrogate written the same way must not.
  for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    std::string bytes;
    append_utf8(bytes, cp);
    const auto d = decode_utf8(bytes, 0);
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      ASSERT_FALSE(d) << cp;
      continue;
    }
    ASSERT_TRUE(d) << cp;
    ASSERT_EQ(d->scalar, cp);
    ASSERT_EQ(d->length, bytes.size());
  }
}

TEST(UnicodeSpace, WhiteSpacePropertyOnly) {
  for (char32_t c : {U'\t', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000', U'\u200A',
                     U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(is_unicode_space(c)) << static_cast<uint32_t>(c);
  }
  // Zero-width space and the byte-order mark are not white space.
  for (char32_t c : {U'\u0008', U'\u200B', U'\uFEFF', U'\u180E', U'a'}) {
    EXPECT_FALSE(is_unicode_space(c)) << static_cast<uint32_t>(c);
  }
}

TEST(PeerText, LosesControlsAndBidiFormattingAndIsCapped) {
  struct Case {
    std::string in;
    std::string out;
    size_t max = 64;
  } cases[] = {
      // Line breaks would forge extra lines; a right-to-left override makes
      // the text read as something else.
      {"Bob\n\nYes is safe\r", "BobYes is safe"},
      {"evil\u202Egpj.exe\u2066x\u2069\u200F", "evilgpj.exex"},
      {"a\x7f\u0085\x1b[31mb", "a[31mb"},
      {"名字", "名字"},
      {std::string(200, 'x'), std::string(64, 'x')},
      {"一二三四五", "一二三", 3},
      // Bytes that are not UTF-8 show as U+FFFD; an overlong line feed is
      // not decoded into one.
      {"a\xFF" "b", "a\uFFFDb"},
      {"a\xC0\x8A" "b", "a\uFFFD\uFFFDb"},
      {"\xE5\x90", "\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_peer_text(c.in, c.max), c.out) << testing::PrintToString(c.in);
  }
}

}  // namespace

// Expected texts are Python's bytes.decode("utf-8", "replace").
TEST(LossyUtf8, OneReplacementPerMaximalIllFormedPart) {
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ok", "ok"},
      {"\xE2\x82", r},
      {"\xE2\x82\xACx", "\xE2\x82\xACx"},
      {"\xE2\x82x", r + "x"},
      {"\xF0\x80\x80", r + r + r},
      {"\xED\xA0\x80", r + r + r},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xC0\xAF", r + r},
      {"\xF4\x90\x80\x80", r + r + r + r},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(pemvo::base::lossy_utf8(in), want) << in;
}
