/*
 * Checks the identity code that works on values in memory: the JSON text, the approval words, the
 * random identifiers and the time-based codes. One fixed identity feeds both JSON tests, which
 * compare it with a golden file and then, with optional members emptied, with a literal. Random
 * output can't be predicted, so it is judged by length, alphabet and spread. The code tests pass
 * in the clock and the last accepted step, so they are repeatable and carry nothing over from one
 * call to the next.
 */
#include "rd_host/identity.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

namespace pemvo::rd_host {
namespace {

std::string read_golden(const std::string& name) {
  // Binary mode keeps line endings as they are on disk, which a byte-exact comparison needs. A
  // file that can't be opened yields an empty string, so the comparison fails instead of the read.
  std::ifstream in(std::string(PEMVO_SOURCE_DIR) + "/tests/rd-host/golden/" + name,
                   std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The password mixes a quote, a backslash, a control character and a non-ASCII character, so one
// golden file covers several escaping rules at once.
Identity golden_identity() {
  return Identity{"123456789",
                  "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",
                  "nWPbaj/6RsK2hTi5vpzfpVAQwQd1YceYdGnqXjlxr8S=",
                  "aB3dE5gH",
                  "pAss\"w\\rd\x01中",
                  "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP",
                  "click"};
}

TEST(IdentityText, ByteExactFile) {
  EXPECT_EQ(identity_to_json(golden_identity()), read_golden("rd-identity.json"));
}

TEST(IdentityText, EmptyOptionalMembersAreLeftOut) {
  Identity id = golden_identity();
  // These are the control characters with a two-character JSON escape; the golden password has
  // 0x01, which has none.
  id.password = "x\ty\n\b\f\r";
  id.totp.clear();
  id.approve.clear();
  EXPECT_EQ(identity_to_json(id),
            "{\n"
            "  \"id\": \"123456789\",\n"
            "  \"uuid\": \"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\",\n"
            "  \"sign_key\": \"nWPbaj/6RsK2hTi5vpzfpVAQwQd1YceYdGnqXjlxr8S=\",\n"
            "  \"salt\": \"aB3dE5gH\",\n"
            "  \"password\": \"x\\ty\\n\\b\\f\\r\"\n"
            "}");
  // With only `approve` set, it follows the password directly: the comma moves there and the
  // missing `totp` leaves no gap.
  id.approve = "both";
  EXPECT_NE(identity_to_json(id).find("\\r\",\n  \"approve\": \"both\"\n}"), std::string::npos);
}

// Outer white space, including the ideographic space U+3000, is trimmed and ASCII case is ignored.
// An inner space or full-width letters make the word unknown, which gives nullopt and not the
// Password default that blank text gets.
TEST(ApproveMode, Parsing) {
  struct Case {
    std::string text;
    std::optional<ApproveMode> mode;
  } cases[] = {
      {"", ApproveMode::Password},
      {"   ", ApproveMode::Password},
      {"password", ApproveMode::Password},
      {" Click ", ApproveMode::Click},
      {"CLICK", ApproveMode::Click},
      {"\u3000both\n", ApproveMode::Both},
      {"clicks", std::nullopt},
      {"pass word", std::nullopt},
      {"ｃｌｉｃｋ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_approve_mode(c.text), c.mode) << c.text;
  EXPECT_EQ(approve_mode_text(ApproveMode::Both), "both");
}

TEST(IdentityRandom, IdsTextsAndUuids) {
  std::set<std::string> ids;
  for (int i = 0; i < 2000; ++i) {
    std::string id = new_device_id();
    ASSERT_EQ(id.size(), 9u);
    ASSERT_NE(id[0], '0');
    for (char c : id) ASSERT_TRUE(c >= '0' && c <= '9');
    ids.insert(id);

    std::string t = random_text(10);
    ASSERT_EQ(t.size(), 10u);
    for (char c : t) ASSERT_NE(kIdentityAlphabet.find(c), std::string_view::npos) << c;

    std::string u = random_uuid_text();
    ASSERT_EQ(u.size(), 36u);
    for (size_t k = 0; k < u.size(); ++k) {
      // The dashes of the 8-4-4-4-12 grouping; the other 32 places must be lower-case hex.
      if (k == 8 || k == 13 || k == 18 || k == 23)
        ASSERT_EQ(u[k], '-');
      else
        ASSERT_TRUE((u[k] >= '0' && u[k] <= '9') || (u[k] >= 'a' && u[k] <= 'f')) << u;
    }
  }
  // Ids without a leading zero number 900 million, so even one repeat among 2000 is unlikely; the
  // margin of ten keeps chance from failing the test.
  EXPECT_GT(ids.size(), 1990u);
  EXPECT_EQ(kIdentityAlphabet.size(), 56u);
  for (char bad : std::string("01loIO")) EXPECT_EQ(kIdentityAlphabet.find(bad), std::string_view::npos);
  EXPECT_EQ(hex_text(std::vector<uint8_t>{0x00, 0xab, 0x7f}), "00ab7f");
}

// RFC 6238 appendix B, SHA-1 rows, reduced to six digits.
TEST(Totp, Rfc6238Vectors) {
  const std::string key = "12345678901234567890";
  // The span only borrows the bytes of `key`, so `key` has to outlive it.
  std::span<const uint8_t> secret(reinterpret_cast<const uint8_t*>(key.data()), key.size());
  struct Case {
    int64_t time;
    const char* code;
  } cases[] = {{59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
               {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"}};
  for (const auto& c : cases) {
    // The number is compared here, so the leading zero of "081804" drops out; totp_check below
    // gets the text with it. Times 1111111109 and 1111111111 fall on either side of a step
    // boundary, 37037036 and 37037037.
    EXPECT_EQ(totp_code(secret, static_cast<uint64_t>(c.time / 30)), std::stoul(c.code));
    TotpMatch m = totp_check(secret, c.code, c.time, 0);
    EXPECT_TRUE(m.matched) << c.time;
    EXPECT_EQ(m.step, c.time / 30);
  }
}

TEST(Totp, WindowWhitespaceAndReplay) {
  const std::string key = "12345678901234567890";
  std::span<const uint8_t> secret(reinterpret_cast<const uint8_t*>(key.data()), key.size());
  const int64_t t = 1111111111;  // step 37037037, code 050471
  // The neighbouring steps are accepted, two steps away is not.
  EXPECT_TRUE(totp_check(secret, "050471", t + 30, 0).matched);
  EXPECT_TRUE(totp_check(secret, "050471", t - 30, 0).matched);
  EXPECT_FALSE(totp_check(secret, "050471", t + 60, 0).matched);
  // White space anywhere is removed; anything else is refused.
  EXPECT_TRUE(totp_check(secret, " 050 471\n", t, 0).matched);
  EXPECT_TRUE(totp_check(secret, "050\u3000471", t, 0).matched);
  EXPECT_FALSE(totp_check(secret, "05047", t, 0).matched);
  EXPECT_FALSE(totp_check(secret, "0504711", t, 0).matched);
  EXPECT_FALSE(totp_check(secret, "05o471", t, 0).matched);
  EXPECT_FALSE(totp_check(secret, "０５０４７１", t, 0).matched);
  // A step at or before the last accepted one is never taken again.
  TotpMatch first = totp_check(secret, "050471", t, 0);
  ASSERT_TRUE(first.matched);
  EXPECT_FALSE(totp_check(secret, "050471", t, first.step).matched);
  // With the last step one lower, the same code passes again: the comparison is strictly greater.
  EXPECT_TRUE(totp_check(secret, "050471", t, first.step - 1).matched);
  // Negative steps are skipped: at time 0 only steps 0 and 1 are candidates,
  // and 0 is not greater than a last step of 0.
  uint32_t step1 = totp_code(secret, 1);
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06u", step1);
  EXPECT_TRUE(totp_check(secret, buf, 0, 0).matched);
  std::snprintf(buf, sizeof buf, "%06u", totp_code(secret, 0));
  EXPECT_FALSE(totp_check(secret, buf, 0, 0).matched);
  EXPECT_TRUE(totp_check(secret, buf, 0, -1).matched);
  // Time -31 must round down to step -2. Rounding toward zero would give -1, bring step 0 into the
  // window and accept this code.
  EXPECT_FALSE(totp_check(secret, buf, -31, -5).matched);  // steps -3..-1 only
}

}  // namespace
}  // namespace pemvo::rd_host
