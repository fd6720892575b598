// The self-update's rules without the network: manifest reading, version
// order, the image checks and the response head.
#include "update/update.h"

#include <sodium.h>

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace pemvo::update {
namespace {

// The raw string ends in blank lines, so white space after the object is accepted, while the first
// bad row shows that a second value is not. The unknown keys "extra" and "more" are skipped
// whatever their type.
TEST(Manifest, ReadsKnownKeysAndRefusesWhatTheReaderRefuses) {
  auto m = parse_manifest(R"({"version":"0.2.0","auto_update":true,"extra":[1,{"x":2}],
    "files":{"linux-amd64":{"size":5,"sha256":" AB ","sig":"cd","more":null},
             "linux-amd64":{"size":7}}}

)");
  ASSERT_TRUE(m.ok()) << m.error().report();
  EXPECT_EQ(m->version, "0.2.0");
  EXPECT_TRUE(m->auto_update);
  ASSERT_EQ(m->files.size(), 1u);
  // A repeated asset key keeps the last value.
  EXPECT_EQ(m->files.at("linux-amd64").size, 7u);
  // The second object gives only a size, so the empty digest shows that the later entry replaces
  // the earlier one whole instead of being merged into it.
  EXPECT_EQ(m->files.at("linux-amd64").sha256, "");

  // An empty object is a valid manifest: missing keys keep their defaults, and automatic updating
  // stays off unless the manifest turns it on.
  auto empty = parse_manifest("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->auto_update);
  EXPECT_EQ(empty->version, "");

  struct Bad {
    const char* text;
    const char* error;
  };
  // Columns count from 1 and point at the last character of the offending token. In the second row
  // the repeated key fills columns 16 to 24, so the error names 24. Unlike a repeated asset name,
  // a repeated known field is an error.
  const Bad bad[] = {
      {R"({"version":"1"} {})", "trailing characters at line 1 column 17"},
      {R"({"version":"1","version":"2"})", "duplicate field `version` at line 1 column 24"},
      {R"({"auto_update":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 20"},
      {R"({"files":{"a":{"size":-1}}})", "invalid value: integer `-1`, expected u64 at line 1 column 24"},
      {R"({"files":{"a":{"sig":"x","sig":"y"}}})", "duplicate field `sig` at line 1 column 30"},
  };
  for (const Bad& b : bad) {
    auto r = parse_manifest(b.text);
    ASSERT_FALSE(r.ok()) << b.text;
    EXPECT_EQ(r.error().message(), b.error) << b.text;
  }
}

TEST(Version, ComparesThreeLeadingNumbers) {
  struct Case {
    const char* offered;
    const char* current;
    bool newer;
  };
  // Parts compare as numbers, so 1.10.0 beats 1.9.9, and missing parts count as 0, so "1" beats
  // 0.1.0. Text without a leading number reads as 0 and cannot trigger an update. A fourth number
  // or a "-rc1" tail does not make a version newer.
  const Case cases[] = {
      {"0.1.0", "0.1.0", false}, {"0.1.1", "0.1.0", true},     {"v0.2", "0.1.0", true},
      {"1", "0.1.0", true},      {"", "0.1.0", false},         {"beta", "0.1.0", false},
      {"1.2.3-rc1", "1.2.3", false}, {"1.10.0", "1.9.9", true}, {"2.0.0.7", "2.0.0", false},
      {"V9.0.0", "0.1.0", false},  // an upper-case V makes the first number 0
      {"vv 1", "0.0.0", false},    {" \t0.2.0\n", "0.1.0", true},
      {"99999999999999999999.0.0", "0.1.0", false},  // too large: reads 0
      {"0.1.2x", "0.1.1", true},   {"0+5.1", "0.4.9", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_newer_version(c.offered, c.current), c.newer) << c.offered << " vs " << c.current;
  }
}

TEST(ServerHostName, DropsPortAndBrackets) {
  EXPECT_EQ(server_host_name("example.test:443"), "example.test");
  // The address has colons of its own, so the brackets, not the first colon, mark where the name
  // ends.
  EXPECT_EQ(server_host_name("[::1]:8443"), "::1");
  EXPECT_EQ(server_host_name("example.test"), "example.test");
}

Digest sha256_of(std::string_view data) {
  Sha256 s;
  s.update(data);
  return s.finish();
}

// Each instance makes a fresh Ed25519 key pair, so two signers stand for two unrelated release
// keys.
struct Signer {
  ReleaseKey pk{};
  std::array<uint8_t, 64> sk{};
  Signer() {
    // sodium_init returns 1 when the library is already set up, which happens with the second
    // signer of a test; only a negative result is a failure.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk.data(), sk.data());
  }
  // Signs the raw digest bytes. The length pointer may be null because a detached signature has a
  // fixed 64 bytes, which become 128 hex digits.
  std::string sign_hex(const Digest& d) const {
    std::array<uint8_t, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, d.data(), d.size(), sk.data());
    return base::hex_encode(sig.data(), sig.size());
  }
};

TEST(VerifyUpdate, ChecksSizeDigestAndSignatureInOrder) {
  const std::string image = "new agent image";
  const Digest digest = sha256_of(image);
  const std::string hex = base::hex_encode(digest.data(), digest.size());
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Signer signer;
  const std::string sig = signer.sign_hex(digest);
  std::string bad_sig = sig;
  // Swaps the first digit for a different valid one, so the text still passes the format check and
  // only the signature itself is wrong.
  bad_sig[0] = bad_sig[0] == '0' ? '1' : '0';
  ReleaseKey not_a_point{};
  // This key and the next are paired with a well-formed signature below, so the expected error
  // must come from the key and not from the signature text.
  not_a_point[0] = 2;
  ReleaseKey small_order{};
  small_order[0] = 1;  // the neutral element
  const Signer other;

  struct Case {
    const char* label;
    FileInfo entry;
    std::optional<ReleaseKey> key;
    const char* error;  // nullptr: accepted
  };
  const uint64_t n = image.size();
  // The last row has a wrong size, an empty digest and no signature, and expects the size error,
  // which pins the order of the checks. Without a key the signature text is not even parsed, so
  // "junk" passes. With a key, an empty signature counts as missing, but one of spaces only counts
  // as malformed.
  const Case cases[] = {
      {"size and digest", {n, hex, ""}, std::nullopt, nullptr},
      {"size 0 skips the length", {0, hex, ""}, std::nullopt, nullptr},
      {"upper case with spaces", {n, "  " + upper + "\t ", ""}, std::nullopt, nullptr},
      {"wrong size", {n + 1, hex, ""}, std::nullopt, "大小不符（下載不完整？）"},
      {"wrong digest", {n, std::string(64, '0'), ""}, std::nullopt, "SHA-256 不符"},
      {"empty digest", {n, "", ""}, std::nullopt, "SHA-256 不符"},
      {"no key: signature ignored", {n, hex, "junk"}, std::nullopt, nullptr},
      {"signed", {n, hex, " " + sig + " "}, signer.pk, nullptr},
      {"missing signature", {n, hex, ""}, signer.pk, "這個 agent 要求發行簽章，但伺服器上的檔案沒有簽"},
      {"spaces only", {n, hex, "   "}, signer.pk, "簽章格式不對"},
      {"127 digits", {n, hex, sig.substr(1)}, signer.pk, "簽章格式不對"},
      {"129 digits", {n, hex, sig + "0"}, signer.pk, "簽章格式不對"},
      {"not hex", {n, hex, "g" + sig.substr(1)}, signer.pk, "簽章格式不對"},
      {"key not a point", {n, hex, sig}, not_a_point, "內建的公鑰不對"},
      {"key of small order", {n, hex, sig}, small_order, "內建的公鑰不對"},
      {"bad signature", {n, hex, bad_sig}, signer.pk, "發行簽章不對：拒絕更新"},
      {"another key", {n, hex, sig}, other.pk, "發行簽章不對：拒絕更新"},
      {"size before digest", {n + 1, "", ""}, signer.pk, "大小不符（下載不完整？）"},
  };
  for (const Case& c : cases) {
    // The real length goes in as the received size, so the rows with n + 1 in their entry are the
    // ones that disagree.
    base::Status st = verify_update(n, digest, c.entry, c.key);
    if (c.error == nullptr) {
      EXPECT_TRUE(st.ok()) << c.label << ": " << st.error().report();
    } else {
      ASSERT_FALSE(st.ok()) << c.label;
      EXPECT_EQ(st.error().report(), c.error) << c.label;
    }
  }
}

TEST(VerifyUpdate, SignatureCoversTheRawDigestNotItsText) {
  const Digest digest = sha256_of("x");
  const Signer signer;
  const std::string text = base::hex_encode(digest.data(), digest.size());
  std::array<uint8_t, 64> sig{};
  // A genuine signature by the right key, but over the 64 hex characters instead of the 32 bytes
  // they spell.
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                       signer.sk.data());
  // Size 1 is the length of "x" and the digest matches, so nothing but the signature can cause the
  // refusal.
  base::Status st = verify_update(1, digest, {1, text, base::hex_encode(sig.data(), sig.size())}, signer.pk);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "發行簽章不對：拒絕更新");
}

TEST(ResponseHead, StatusAndContentLength) {
  struct Case {
    const char* head;
    const char* error;  // nullptr: accepted
    std::optional<uint64_t> length;
  };
  // A length that cannot be read counts as no length, not as an error. With "twelve" followed by 5
  // the result is still empty, so a later header does not repair the first. The status must be
  // exactly 200: 2000 is refused although it begins with the same digits, and a redirect is an
  // error too.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 12", nullptr, 12},
      {"HTTP/1.0 200", nullptr, std::nullopt},
      {"HTTP/1.1 200 OK\r\ncOnTeNt-LeNgTh :  +7 ", nullptr, 7},
      {"HTTP/1.1 200 OK\r\nContent-Length: -7", nullptr, std::nullopt},
      {"HTTP/1.1 200 OK\r\nContent-Length: twelve\r\nContent-Length: 5", nullptr, std::nullopt},
      {"HTTP/1.1 200 OK\r\nX: a:b\r\nContent-Length: 3", nullptr, 3},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 3", "/dl/agent/x：HTTP/1.1 404 Not Found", std::nullopt},
      {"HTTP/1.1 2000 OK", "/dl/agent/x：HTTP/1.1 2000 OK", std::nullopt},
      {"HTTP/1.1 301 Moved", "/dl/agent/x：HTTP/1.1 301 Moved", std::nullopt},
      {"", "/dl/agent/x：", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = read_response_head(c.head, "/dl/agent/x");
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << c.head << ": " << r.error().report();
      EXPECT_EQ(r->content_length, c.length) << c.head;
    } else {
      ASSERT_FALSE(r.ok()) << c.head;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  ResponseHead twelve{12};
  // Too many bytes fail just like too few; a head without a length accepts any count, as the 99
  // below shows.
  EXPECT_EQ(check_content_length(twelve, 11).error().message(), "下載不完整（11 / 12 bytes）");
  EXPECT_EQ(check_content_length(twelve, 13).error().message(), "下載不完整（13 / 12 bytes）");
  EXPECT_TRUE(check_content_length(twelve, 12).ok());
  EXPECT_TRUE(check_content_length(ResponseHead{}, 99).ok());
}

// The request asks the server to close the connection, which marks the end of a body sent without
// a Content-Length. The empty line at the end is what completes the request.
TEST(Request, IsTheFixedText) {
  EXPECT_EQ(http_get_request("/dl/agent/manifest.json", "example.test", "0.1.0"),
            "GET /dl/agent/manifest.json HTTP/1.1\r\nHost: example.test\r\nConnection: close\r\n"
            "User-Agent: pemvo-agent/0.1.0\r\n\r\n");
}

}  // namespace
}  // namespace pemvo::update
