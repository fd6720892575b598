/*
 * Pins down the text encodings by fixed examples: base64, base32, hex and percent encoding, plus a
 * comparison of secrets. Good input is run in both directions, while malformed input must come
 * back as a failed result. The strict decoders also refuse text whose unused trailing bits are not
 * zero, so a value has one accepted spelling apart from letter case and padding in base32 and hex.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace pemvo::base;

namespace {
std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }
}  // namespace

// RFC 4648 section 10 test vectors (base32 without its padding).
TEST(Encoding, Rfc4648Vectors) {
  const struct {
    const char* in;
    const char* b64;
    const char* b32;
    const char* hex;
  } cases[] = {
      {"", "", "", ""},
      {"f", "Zg==", "MY", "66"},
      {"fo", "Zm8=", "MZXQ", "666f"},
      {"foo", "Zm9v", "MZXW6", "666f6f"},
      {"foob", "Zm9vYg==", "MZXW6YQ", "666f6f62"},
      {"fooba", "Zm9vYmE=", "MZXW6YTB", "666f6f6261"},
      {"foobar", "Zm9vYmFy", "MZXW6YTBOI", "666f6f626172"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.in), c.b64);
    // The byte range stops at strlen, so the terminating zero is not encoded.
    EXPECT_EQ(base32_encode(Bytes(c.in, c.in + strlen(c.in))), c.b32);
    EXPECT_EQ(hex_encode(c.in), c.hex);
    auto b64 = base64_decode(c.b64);
    ASSERT_TRUE(b64.ok()) << c.b64;
    EXPECT_EQ(str(*b64), c.in);
    auto b32 = base32_decode(c.b32);
    ASSERT_TRUE(b32.ok()) << c.b32;
    EXPECT_EQ(str(*b32), c.in);
    auto hex = hex_decode(c.hex);
    ASSERT_TRUE(hex.ok());
    EXPECT_EQ(str(*hex), c.in);
  }
  // base32 input: either case, full padding accepted.
  EXPECT_EQ(str(*base32_decode("mzxw6yq=")), "foob");
  EXPECT_EQ(str(*hex_decode("6F6f")), "oo");
}

TEST(Encoding, NonCanonicalAndMalformedAreRefused) {
  // "Zh==" would decode to "f" if leftover bits were ignored: h is 33, binary 100001, and its low
  // four bits belong to no byte. Only g, 100000, leaves them zero.
  for (const char* bad : {"AB==", "Zh==", "Zm9=", "Zg=", "Zg", "Zg===", "Zm9v\n", " Zm9v", "Zm 9v",
                          "Z===", "====", "Zm9v-_==", "Zg=A"}) {
    EXPECT_FALSE(base64_decode(bad).ok()) << bad;
  }
  // The length is given because a plain "\0" literal would turn into an empty string.
  EXPECT_EQ(str(*base64_decode("AA==")), std::string(1, '\0'));
  // "MZ" holds 10 bits, one byte and two spare; Z is 11001, so the spare bits are 01 and not zero.
  // Three symbols hold 15 bits, a length no whole number of bytes produces.
  for (const char* bad : {"MZ", "M", "MZX", "MZXW6Y", "MY=", "MY======x", "MZXW6YQ==", "MZ1Q"}) {
    EXPECT_FALSE(base32_decode(bad).ok()) << bad;
  }
  for (const char* bad : {"6", "6g", "0x66"}) EXPECT_FALSE(hex_decode(bad).ok()) << bad;
}

TEST(Encoding, Base32DropTailKeepsWholeBytesOnly) {
  // "MZXW6" is "foo"; any symbols after the last whole byte are dropped,
  // whatever their bits, but a symbol outside the alphabet still fails.
  struct Case {
    const char* text;
    const char* bytes;
  } cases[] = {{"", ""}, {"M", ""}, {"MZ", "f"}, {"MZX", "f"}, {"MZXW6", "foo"},
               {"MZXW6Z", "foo"}, {"mzxw6yr", "foob"}};
  // "MZXW6Z" holds 30 bits: three bytes, and six bits that are dropped. "mzxw6yr" holds 35: four
  // bytes, and three dropped bits that the strict decoder would refuse for not being zero.
  for (const auto& c : cases) {
    auto got = base32_decode(c.text, Base32Tail::drop_tail);
    ASSERT_TRUE(got.ok()) << c.text;
    EXPECT_EQ(str(*got), c.bytes) << c.text;
  }
  EXPECT_FALSE(base32_decode("MZ1Q", Base32Tail::drop_tail).ok());
}

TEST(Encoding, UrlSafeAlphabet) {
  // These bits split into 62, 63 and 60. The first two are exactly the symbols in which the
  // alphabets differ.
  const Bytes b = {0xfb, 0xff};
  EXPECT_EQ(base64_encode(b), "+/8=");
  EXPECT_EQ(base64_encode(b, Base64Alphabet::url_safe), "-_8=");
  EXPECT_EQ(*base64_decode("-_8=", Base64Alphabet::url_safe), b);
  EXPECT_FALSE(base64_decode("-_8=").ok());
  EXPECT_FALSE(base64_decode("+/8=", Base64Alphabet::url_safe).ok());
}

TEST(Encoding, PercentEncoding) {
  EXPECT_EQ(percent_encode("a b/\xC3\xBC~-._%+"), "a%20b%2F%C3%BC~-._%25%2B");
  // A plus sign stays a plus; it is not read as a space, as form encoding would have it.
  EXPECT_EQ(*percent_decode("%2f%2F+a"), "//+a");
  for (const char* bad : {"%", "%2", "%zz", "a%g1"}) EXPECT_FALSE(percent_decode(bad).ok()) << bad;
}

TEST(Encoding, ConstantTimeEqual) {
  EXPECT_TRUE(constant_time_equal("secret", "secret"));
  EXPECT_FALSE(constant_time_equal("secret", "secreT"));
  // Comparing only the common length would wrongly accept this pair.
  EXPECT_FALSE(constant_time_equal("secret", "secret1"));
  EXPECT_TRUE(constant_time_equal("", ""));
}
