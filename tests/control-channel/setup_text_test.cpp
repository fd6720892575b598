/*
 * Checks the text that control set-up writes and reads, using strings in memory and no server. The
 * pieces follow the path of a connection: the authority goes into the Host lines, the key reply
 * yields the server's public key, and the upgrade response is collected byte by byte until its
 * blank line and then judged by its first line. In the tables for replies an empty expected error
 * means success. The tests share no state and can run in any order.
 */
#include "control/setup_text.h"

#include <gtest/gtest.h>

#include <string>

namespace pemvo::control {
namespace {

// This is a view and not a copy, so the string must outlive every use of the span. A temporary
// passed straight into a parser lives just until that statement ends.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(ControlSetupText, Authority) {
  struct Case {
    ControlServer server;
    std::string want;
  };
  // The port is left out only when it is the default for the scheme, 443 with TLS and 80 without;
  // the swapped pairs keep it. An IPv6 address is bracketed even when no port follows.
  const std::vector<Case> cases = {
      {{"ctl.example", 443, true}, "ctl.example"},
      {{"ctl.example", 8443, true}, "ctl.example:8443"},
      {{"ctl.example", 80, false}, "ctl.example"},
      {{"ctl.example", 443, false}, "ctl.example:443"},
      {{"ctl.example", 80, true}, "ctl.example:80"},
      {{"fd7a::1", 8443, true}, "[fd7a::1]:8443"},
      {{"fd7a::1", 443, true}, "[fd7a::1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(control_authority(c.server), c.want) << c.server.host << c.server.port;
  EXPECT_EQ(connect_timeout_error({"10.9.9.9", 8443, true}).message(), "連 10.9.9.9:8443 逾時");
}

TEST(ControlSetupText, RequestsAreByteExact) {
  EXPECT_EQ(key_request("ctl.example:8443"),
            "GET /key?v=148 HTTP/1.1\r\nHost: ctl.example:8443\r\nConnection: close\r\n\r\n");
  // The handshake text appears in the header exactly as it was passed, so encoding it is up to the
  // caller.
  EXPECT_EQ(upgrade_request("ctl.example", "QUJD"),
            "POST /ts2021 HTTP/1.1\r\nHost: ctl.example\r\nUpgrade: tailscale-control-protocol\r\n"
            "Connection: upgrade\r\nX-Tailscale-Handshake: QUJD\r\n\r\n");
}

TEST(ControlSetupText, KeyReplyTable) {
  // These 64 hex digits make a 32-byte key. No two bytes are equal, so a swapped or shifted byte
  // would show in the comparison.
  const std::string key_hex = "0102030405060708091011121314151617181920212223242526272829303132";
  const std::string doc = R"({"legacyPublicKey":"","publicKey":"mkey:)" + key_hex + R"("})";
  const std::string ok_head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
  struct Case {
    const char* name;
    std::string reply;
    std::string want_error;  // empty: the key above
  };
  // The JSON is looked for only after the blank line, so braces in a header neither count as a
  // document nor disturb one. Text behind the document is ignored. The status line may end in CR
  // LF, in LF alone or with the reply itself, and the error quotes it without the line ending.
  const std::vector<Case> cases = {
      {"HTTP/1.1 200", ok_head + doc, ""},
      {"HTTP/1.0 200", "HTTP/1.0 200 OK\r\n\r\n" + doc, ""},
      {"trailing text after the document", ok_head + doc + "\n-- trailing text", ""},
      {"brace in a header value", "HTTP/1.1 200 OK\r\nX-Note: {odd}\r\n\r\n" + doc, ""},
      {"204", "HTTP/1.1 204 No Content\r\n\r\n", "/key 回應不是 200：HTTP/1.1 204 No Content"},
      {"first line ends LF only", "HTTP/1.1 500 Oops\nx", "/key 回應不是 200：HTTP/1.1 500 Oops"},
      {"no line feed", "HTTP/1.1 404", "/key 回應不是 200：HTTP/1.1 404"},
      {"shorter than a status", "HTTP/1.1", "/key 回應不是 200：HTTP/1.1"},
      {"no braces", ok_head + "none", "/key 沒有 JSON"},
      {"only } before {", ok_head + "} then {", "/key 沒有 JSON"},
      {"braces only in the headers", "HTTP/1.1 200 OK\r\nX: {}\r\n\r\nnone", "/key 沒有 JSON"},
      {"no blank line", "HTTP/1.1 200 OK\r\nX: {}", "/key 沒有 JSON"},
      {"empty publicKey", ok_head + R"({"legacyPublicKey":"","publicKey":""})", "伺服器沒給 Noise 公鑰"},
      {"zero publicKey", ok_head + R"({"legacyPublicKey":"","publicKey":"mkey:)" + std::string(64, '0') + "\"}",
       "伺服器沒給 Noise 公鑰"},
  };
  for (const auto& c : cases) {
    auto r = parse_key_reply(bytes(c.reply));
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      // Printing the parsed key back gives the same digits and prefix, which shows that all 32
      // bytes were taken over in order.
      EXPECT_EQ(r->text(), "mkey:" + key_hex) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), c.want_error) << c.name;
    }
  }
  // A missing member is the JSON reader's own error.
  auto missing = parse_key_reply(bytes(ok_head + R"({"publicKey":""})"));
  ASSERT_FALSE(missing.ok());
  // publicKey is empty here as well, yet the missing member is what gets reported: legacyPublicKey
  // must be present even though the rows above leave it empty.
  EXPECT_NE(missing.error().message().find("legacyPublicKey"), std::string::npos);
}

TEST(ControlSetupText, UpgradeHead) {
  struct Case {
    std::string head;
    std::string want_error;
  };
  // Both the version and the status must match, so a 101 under HTTP/1.0 is refused just like a 200
  // under HTTP/1.1.
  const std::vector<Case> cases = {
      {"HTTP/1.1 101 Switching Protocols\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\r\n\r\n", "伺服器沒有升級到控制協定：HTTP/1.1 200 OK"},
      {"HTTP/1.0 101 Switching Protocols\r\n\r\n", "伺服器沒有升級到控制協定：HTTP/1.0 101 Switching Protocols"},
  };
  for (const auto& c : cases) {
    auto st = check_upgrade_head(bytes(c.head));
    if (c.want_error.empty()) {
      EXPECT_TRUE(st.ok()) << c.head;
    } else {
      ASSERT_FALSE(st.ok()) << c.head;
      EXPECT_EQ(st.error().message(), c.want_error);
    }
  }
}

TEST(ControlSetupText, HeadReaderLimit) {
  // A head whose blank line ends exactly at byte 16,384 is accepted.
  std::string exact = "HTTP/1.1 101 OK\r\nX: " ;
  // The text so far is 20 bytes and the closing blank line takes 4, so the filler is 16,384 - 20 -
  // 4 = 16,360 bytes.
  exact += std::string(kMaxResponseHead - exact.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(exact.size(), kMaxResponseHead);
  HeadReader ok;
  for (std::size_t i = 0; i < exact.size(); ++i) {
    auto r = ok.push(static_cast<std::uint8_t>(exact[i]));
    ASSERT_TRUE(r.ok()) << i;
    // push must answer true for the last byte and for none before it. Since that byte is also the
    // 16,384th, a finished head has to be recognised before the limit is applied.
    EXPECT_EQ(*r, i + 1 == exact.size()) << i;
  }
  // Without a blank line the 16,384th byte fails.
  HeadReader too_long;
  // Pushes 16,383 bytes, one short of the limit, and all of them must be taken.
  for (std::size_t i = 0; i + 1 < kMaxResponseHead; ++i) ASSERT_TRUE(too_long.push('a').ok());
  auto r = too_long.push('a');
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "HTTP 標頭太長");
}

TEST(ControlSetupText, StatusText) {
  EXPECT_EQ(status_text(403), "403 Forbidden");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  // A code without a known name still gives its number and a placeholder, so an error message can
  // be built for it.
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace pemvo::control
