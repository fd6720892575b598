// Key and time text forms.
#include <gtest/gtest.h>

#include "control/keys.h"
#include "control/proto_time.h"
#include "control/wire.h"

namespace pemvo::control {
namespace {

// Three spellings of the same 32 bytes, differing only in letter case; the tests expect the same
// key from each.
const std::string kHexLower = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kHexUpper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
const std::string kHexMixed = "0123456789aBcDeF0123456789AbCdEf0123456789abcdef0123456789ABCDEF";

// Builds the bytes behind the hex constants: the index modulo 8 times 0x22, plus 1, gives 01, 23,
// 45, 67, 89, ab, cd, ef and then repeats. The largest value is 0xef, so the cast loses nothing.
KeyBytes sample_key() {
  KeyBytes k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>((i % 8) * 0x22 + 0x01);
  return k;
}

TEST(Keys, ReadForms) {
  const KeyBytes sample = sample_key();
  const KeyBytes zero{};
  // A row without a wanted key is a failure. Its message is built from the kind and the text, so
  // it need not be spelled out.
  struct Case {
    KeyKind kind;
    std::string text;
    std::optional<KeyBytes> want;  // else "bad <kind>: key: <text>"
  };
  // The hex digits may be in either case, but the prefix must match exactly and belong to the
  // requested kind. Empty text gives the zero key, while a bare "nodekey:" fails. Lengths of 62,
  // 63 and 66 digits cover a missing byte, half a byte and an extra byte.
  const Case cases[] = {
      {KeyKind::node, "nodekey:" + kHexLower, sample},
      {KeyKind::node, "nodekey:" + kHexUpper, sample},
      {KeyKind::node, "nodekey:" + kHexMixed, sample},
      {KeyKind::disco, "discokey:" + kHexLower, sample},
      {KeyKind::machine, "mkey:" + kHexUpper, sample},
      {KeyKind::node, "", zero},
      {KeyKind::machine, "", zero},
      {KeyKind::node, "nodekey:" + kHexLower.substr(0, 62), std::nullopt},
      {KeyKind::node, "nodekey:" + kHexLower.substr(0, 63), std::nullopt},
      {KeyKind::node, "nodekey:" + kHexLower + "00", std::nullopt},
      {KeyKind::node, "nodekey:" + kHexLower.substr(0, 63) + "g", std::nullopt},
      {KeyKind::node, "NODEKEY:" + kHexLower, std::nullopt},
      {KeyKind::node, "discokey:" + kHexLower, std::nullopt},
      {KeyKind::machine, "nodekey:" + kHexLower, std::nullopt},
      {KeyKind::node, kHexLower, std::nullopt},
      {KeyKind::node, "nodekey:", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_key(c.kind, c.text);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      // Names the kind that was asked for, not the one in the text: a "discokey:" text read as a
      // node key is reported as a bad nodekey.
      const std::string_view name = c.kind == KeyKind::node    ? "nodekey"
                                    : c.kind == KeyKind::disco ? "discokey"
                                                               : "mkey";
      EXPECT_EQ(got.error().message(), "bad " + std::string(name) + ": key: " + c.text);
    }
  }
}

// Writing is narrower than reading. The hex is always lower case here, and a zero key is written
// as 64 zeros, not as the empty text that also reads as zero.
TEST(Keys, WrittenFormsRoundTrip) {
  EXPECT_EQ(format_key(KeyKind::node, KeyBytes{}), "nodekey:" + std::string(64, '0'));
  EXPECT_EQ(format_key(KeyKind::disco, sample_key()), "discokey:" + kHexLower);
  EXPECT_EQ(MachinePublicKey{sample_key()}.text(), "mkey:" + kHexLower);
}

// Takes plain ints so that table rows need no casts; braces would refuse the narrowing. Month to
// second are cut to 8 bits, so rows must keep them in range. The year stays signed, which the rows
// for years -1 and 10000 need.
DateTime date_time(int32_t y, int mo, int d, int h, int mi, int s, uint32_t ns, int32_t off) {
  return DateTime{y,
                  static_cast<uint8_t>(mo),
                  static_cast<uint8_t>(d),
                  static_cast<uint8_t>(h),
                  static_cast<uint8_t>(mi),
                  static_cast<uint8_t>(s),
                  ns,
                  off};
}

TEST(Times, Read) {
  struct Case {
    std::string text;
    std::optional<ProtoTime> want;  // else the error text
    std::string error;
  };
  // Text that begins with 0001-01-01 means "no time" whatever follows, even an offset; one
  // character less is an ordinary bad date. Other times keep their local fields beside the offset:
  // 07:08:09+02:00 stays at hour 7 with 7200 seconds. Fraction digits after the ninth are dropped,
  // so .123456789012 gives 123456789 nanoseconds. Space, "T" and "t" all separate date and time,
  // and the day is checked against leap years.
  const Case cases[] = {
      {"0001-01-01T00:00:00Z", ProtoTime{}, ""},
      {"", ProtoTime{}, ""},
      {"0001-01-01 and anything at all", ProtoTime{}, ""},
      {"0001-01-01T23:59:59+05:00", ProtoTime{}, ""},
      {"0001-01-0", std::nullopt, "invalid date-time: expected a date YYYY-MM-DD"},
      {"2024-03-05 07:08:09Z", ProtoTime{date_time(2024, 3, 5, 7, 8, 9, 0, 0)}, ""},
      {"2024-03-05t07:08:09z", ProtoTime{date_time(2024, 3, 5, 7, 8, 9, 0, 0)}, ""},
      {"2024-03-05T07:08:09", std::nullopt, "invalid date-time: expected an offset (Z or ±hh:mm)"},
      {"2024-03-05T07:08:09.123456789012+02:00",
       ProtoTime{date_time(2024, 3, 5, 7, 8, 9, 123456789, 7200)}, ""},
      {"2024-03-05T07:08:09.5-01:30", ProtoTime{date_time(2024, 3, 5, 7, 8, 9, 500000000, -5400)},
       ""},
      {"2024-02-29T00:00:00Z", ProtoTime{date_time(2024, 2, 29, 0, 0, 0, 0, 0)}, ""},
      {"2023-02-29T00:00:00Z", std::nullopt, "invalid date-time: day out of range"},
      {"2024-13-01T00:00:00Z", std::nullopt, "invalid date-time: month out of range"},
      {"2024-01-01T24:00:00Z", std::nullopt, "invalid date-time: time of day out of range"},
      {"2024-01-01T00:00:00.Z", std::nullopt,
       "invalid date-time: expected digits after the decimal point"},
      {"2024-01-01T00:00:00+0200", std::nullopt, "invalid date-time: expected an offset ±hh:mm"},
      {"2024-01-01T00:00:00Z ", std::nullopt, "invalid date-time: text after the offset"},
      {"2024-01-01", std::nullopt, "invalid date-time: expected a time after the date"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_time(c.text);
    // A row with a wanted value ignores its error field; a row without one compares the exact
    // message.
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(Times, Write) {
  struct Case {
    ProtoTime time;
    std::string want;  // empty: fails
  };
  // Trailing zeros of the fraction are trimmed, so 120000000 ns becomes .12, while 1 ns needs all
  // nine digits. The year must fit four digits: 0 is written as 0000, but 10000 and -1 fail. An
  // offset of 3601 seconds fails because the ±hh:mm form has no place for the odd second.
  const Case cases[] = {
      {ProtoTime{}, "0001-01-01T00:00:00Z"},
      {ProtoTime{date_time(2024, 3, 5, 7, 8, 9, 0, 0)}, "2024-03-05T07:08:09Z"},
      {ProtoTime{date_time(2024, 3, 5, 7, 8, 9, 120000000, 7200)},
       "2024-03-05T07:08:09.12+02:00"},
      {ProtoTime{date_time(2024, 3, 5, 7, 8, 9, 1, -5400)}, "2024-03-05T07:08:09.000000001-01:30"},
      {ProtoTime{date_time(0, 1, 1, 0, 0, 0, 0, 0)}, "0000-01-01T00:00:00Z"},
      {ProtoTime{date_time(10000, 1, 1, 0, 0, 0, 0, 0)}, ""},
      {ProtoTime{date_time(-1, 1, 1, 0, 0, 0, 0, 0)}, ""},
      {ProtoTime{date_time(2024, 1, 1, 0, 0, 0, 0, 3601)}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = format_time(c.time);
    if (c.want.empty()) {
      EXPECT_FALSE(got.ok());
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
      // Reading the written text back must give the same value, so neither the offset nor the
      // fraction may be lost on the way.
      EXPECT_EQ(parse_time(*got).value(), c.time);
    }
  }
}

}  // namespace
}  // namespace pemvo::control
