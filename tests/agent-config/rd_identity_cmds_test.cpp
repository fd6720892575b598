/*
 * Calls the identity commands directly with a state file in a temporary folder and string streams
 * for the console, then reads the file back to see what was saved. The tests hold the commands to
 * two rules: a refused command leaves the file as it was, or absent, and a successful one changes
 * only its own field. Enrolling a second factor also needs a secret and a clock, which the fixture
 * supplies through TotpEnrolDeps, so that oathtool can work out the matching code independently.
 */
#include "rd/rd_identity_cmds.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "base/encoding.h"
#include "rd_host/identity.h"
#include "test_util.h"

namespace pemvo::agent {
namespace {

using rd_host::Identity;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The ID is fixed so that expected messages can spell it out; the other fields come from
// new_identity.
Identity sample_identity() {
  Identity id = rd_host::new_identity();
  id.id = "123456789";
  return id;
}

// A file that does not parse is recorded as a failure, but the caller goes on with an empty
// Identity, because ASSERT macros cannot be used in a function that returns a value.
Identity load(const std::filesystem::path& p) {
  auto r = rd_host::parse_identity(read_file(p));
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : Identity{};
}

// Counts the last line even though no newline ends it: "a\nb" has one newline and gives 2.
size_t line_count(const std::string& s) { return std::count(s.begin(), s.end(), '\n') + 1; }

TEST(RdIdCommand, CreatesAMissingIdentityAndShowsIt) {
  TempDir dir;
  // The folder "sub" does not exist yet, so the command has to create it along with the file.
  auto state = dir / "sub" / "rd-identity.json";
  std::ostringstream out;
  ASSERT_TRUE(rd_id_command(state, out).ok());
  const std::string text = read_file(state);
  EXPECT_EQ(line_count(text), 7u);  // "{", five members, "}"
  EXPECT_NE(text.back(), '\n');
  Identity id = load(state);
  EXPECT_EQ(out.str(), "ID：" + id.id + "\n固定密碼：" + id.password +
                           "\n兩步驟驗證：關（`pemvo-agent rd 2fa enable` 開啟）\n"
                           "接受連線：只用密碼（`pemvo-agent rd approve password|click|both` 改）\n");
  // A second run reads the same identity and writes nothing.
  std::ostringstream again;
  ASSERT_TRUE(rd_id_command(state, again).ok());
  EXPECT_EQ(again.str(), out.str());
  EXPECT_EQ(read_file(state), text);
}

TEST(RdIdCommand, ShowsModesAndSecondFactor) {
  TempDir dir;
  auto state = dir / "id.json";
  struct Case {
    std::string approve, totp, mode_line, totp_line;
  } cases[] = {
      {"", "", "只用密碼", "關（`pemvo-agent rd 2fa enable` 開啟）"},
      {"weird", "", "只用密碼", "關（`pemvo-agent rd 2fa enable` 開啟）"},
      {"click", "JBSWY3DP", "只能在這台按「接受」", "開"},
      {" BOTH", "", "密碼或在這台按「接受」都可以", "關（`pemvo-agent rd 2fa enable` 開啟）"},
  };
  for (const auto& c : cases) {
    Identity id = sample_identity();
    // Set directly on the struct, since rd_approve_command refuses unknown words. A hand-edited
    // file may still hold one, and the display then falls back to password only; " BOTH" shows
    // that blanks and case are ignored on reading too.
    id.approve = c.approve;
    id.totp = c.totp;
    write_file(state, rd_host::identity_to_json(id));
    std::ostringstream out;
    ASSERT_TRUE(rd_id_command(state, out).ok());
    // The newlines on both sides make this match the whole line, so "開" cannot match as part of a
    // longer text.
    EXPECT_NE(out.str().find("\n兩步驟驗證：" + c.totp_line + "\n"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("\n接受連線：" + c.mode_line + "（"), std::string::npos) << out.str();
  }
}

TEST(RdPasswordCommand, CountsCharactersNotBytes) {
  TempDir dir;
  auto state = dir / "id.json";
  std::ostringstream out;
  auto refused = rd_password_command(state, "密碼太短了", out);  // 5 characters, 15 bytes
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().chain(), std::vector<std::string>{"密碼至少 6 個字"});
  EXPECT_FALSE(std::filesystem::exists(state));  // never created by a refused password
  EXPECT_FALSE(rd_password_command(state, "", out).ok());

  // The file is still missing here, so this call creates the identity and sets its password in one
  // go.
  ASSERT_TRUE(rd_password_command(state, "六個中文字碼", out).ok());
  Identity id = load(state);
  EXPECT_EQ(id.password, "六個中文字碼");
  // The two refused calls wrote to the same stream, so an exact match also shows that they printed
  // nothing there.
  EXPECT_EQ(out.str(), "已更新 ID " + id.id + " 的固定密碼（正在跑的 `rd up` 下一條連線開始生效）\n");

  // Kept exactly as given, blanks, quotes and all; other fields untouched.
  const Identity before = load(state);
  ASSERT_TRUE(rd_password_command(state, " a\"b\\c\t ", out).ok());
  Identity after = load(state);
  EXPECT_EQ(after.password, " a\"b\\c\t ");
  // With the password put back, comparing the whole struct shows that no other field changed.
  after.password = before.password;
  EXPECT_EQ(after, before);
}

TEST(RdPasswordCommand, StdinLine) {
  // Only the first line counts, and a missing newline is fine. All CRs at its end go, so
  // "abc\r\r\n" gives "abc", but one in the middle stays, as do blanks and tabs. Empty input is an
  // empty password here, not an error; the length check belongs to rd_password_command.
  struct Case {
    std::string input, password;
  } cases[] = {
      {"abcdef\r\n", "abcdef"},  {" abcdef ", " abcdef "}, {"", ""},
      {"\n", ""},                {"\r\n", ""},             {"abc\r\r\n", "abc"},
      {"ab\rcd\n", "ab\rcd"},    {"\tpw\t\nsecond line\n", "\tpw\t"},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    auto r = read_password_line(in);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.password) << c.input;
  }
}

TEST(RdApproveCommand, StoresTheCanonicalWord) {
  TempDir dir;
  auto state = dir / "id.json";
  std::ostringstream out;
  auto bad = rd_approve_command(state, "sometimes", out);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().chain(),
            std::vector<std::string>{"要是 password（只用密碼）、click（只能按接受）或 both（兩者皆可）"});
  EXPECT_FALSE(std::filesystem::exists(state));

  ASSERT_TRUE(rd_approve_command(state, " Click ", out).ok());
  Identity id = load(state);
  EXPECT_EQ(id.approve, "click");
  EXPECT_EQ(out.str(), "ID " + id.id + " 接受連線的方式：只能在這台按「接受」（正在跑的 `rd up` 下一條連線開始生效）\n");
  // An empty word is accepted as the default and stored in full as "password".
  ASSERT_TRUE(rd_approve_command(state, "", out).ok());
  EXPECT_EQ(load(state).approve, "password");
  ASSERT_TRUE(rd_approve_command(state, "BOTH", out).ok());
  EXPECT_EQ(load(state).approve, "both");
}

TEST(Rd2faDisable, SavesEvenWithoutASecret) {
  TempDir dir;
  auto state = dir / "id.json";
  Identity id = sample_identity();
  id.totp = "JBSWY3DPEHPK3PXP";
  write_file(state, rd_host::identity_to_json(id));
  // The first round removes the secret and the second finds none, yet both succeed with the same
  // message.
  for (int i = 0; i < 2; ++i) {
    std::ostringstream out;
    ASSERT_TRUE(rd_2fa_disable_command(state, out).ok());
    EXPECT_EQ(out.str(), "已關閉 ID 123456789 的兩步驟驗證（只要密碼就能連）\n");
    EXPECT_EQ(load(state).totp, "");
    // Seven lines are the braces and five members, so an empty totp is left out of the file
    // instead of being written as "".
    EXPECT_EQ(line_count(read_file(state)), 7u);
  }
}

TEST(TotpUri, Form) {
  // 20 bytes are 160 bits, which base32 turns into exactly 32 characters at 5 bits each, so the
  // secret in the URI needs no padding.
  std::vector<uint8_t> secret(20);
  for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(kTotpIssuer.size(), 14u);
  EXPECT_EQ(totp_uri(kTotpIssuer, "123456789", secret),
            "otpauth://totp/Pemvo%20Remoting:123456789?secret=AAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQT"
            "&issuer=Pemvo%20Remoting&algorithm=SHA1&digits=6&period=30");
}

// `rd 2fa enable` with a known secret: an independent TOTP generator's code
// is accepted; wrong codes leave the file as it was.
class Rd2faEnable : public ::testing::Test {
 protected:
  // The file starts with an old secret, so a test can tell a replaced secret from one left alone.
  // The new one is the fixed bytes 0xA0 to 0xB3, while the clock is the real one, because oathtool
  // computes its code for the current time.
  void SetUp() override {
    state_ = dir_ / "id.json";
    Identity id = sample_identity();
    id.totp = "OLDSECRETOLDSECRET";
    write_file(state_, rd_host::identity_to_json(id));
    for (size_t i = 0; i < secret_.size(); ++i) secret_[i] = static_cast<uint8_t>(0xA0 + i);
    deps_.new_secret = [this] { return secret_; };
    deps_.unix_time = [] { return static_cast<int64_t>(time(nullptr)); };
  }
  std::string secret_text() const { return base::base32_encode(secret_.data(), secret_.size()); }
  // The -b option makes oathtool read the secret as base32, the form secret_text gives. The code
  // belongs to the current 30-second step, so each test fetches it just before use.
  std::string oathtool_code() {
    int status = -1;
    std::string code = testing::run_capture("oathtool --totp -b " + secret_text(), &status);
    EXPECT_EQ(status, 0);
    while (!code.empty() && code.back() == '\n') code.pop_back();
    EXPECT_EQ(code.size(), 6u);
    return code;
  }
  // The printed text is handed over before the result is returned, so a test can show it when the
  // command fails.
  base::Status run(const std::string& input, std::string* output = nullptr) {
    std::istringstream in(input);
    std::ostringstream out;
    auto r = rd_2fa_enable_command(state_, in, out, deps_);
    if (output) *output = out.str();
    return r;
  }

  TempDir dir_;
  std::filesystem::path state_;
  std::vector<uint8_t> secret_ = std::vector<uint8_t>(20);
  TotpEnrolDeps deps_;
};

TEST_F(Rd2faEnable, OathtoolCodeIsAccepted) {
  std::string out;
  ASSERT_TRUE(run(oathtool_code() + "\n", &out).ok()) << out;
  EXPECT_EQ(load(state_).totp, secret_text());
  // A full block character can only come from the QR picture, so finding one shows that it was
  // drawn.
  EXPECT_NE(out.find("█"), std::string::npos);
  EXPECT_NE(out.find("\n用驗證器 App（"), std::string::npos);
  EXPECT_NE(out.find("…）掃上面的 QR code，\n掃不到就手動輸入金鑰：" + secret_text() +
                     "（帳號 123456789）\n輸入 App 上的 6 位數驗證碼確認："),
            std::string::npos);
  EXPECT_TRUE(out.ends_with("。正在跑的 `rd up` 下一條連線開始生效\n"));
  EXPECT_NE(out.find("確認：已開啟：控制端輸入密碼後還要輸入驗證碼（"), std::string::npos);
}

TEST_F(Rd2faEnable, CodeWithABlankInside) {
  std::string code = oathtool_code();
  // Authenticator apps often show the code in two groups, so "123 456" has to count as 123456.
  ASSERT_TRUE(run(code.substr(0, 3) + " " + code.substr(3) + "\r\n").ok());
  EXPECT_EQ(load(state_).totp, secret_text());
}

TEST_F(Rd2faEnable, WrongCodesChangeNothing) {
  const std::string before = read_file(state_);
  std::string code = oathtool_code();
  std::string wrong = code;
  // Changes the last digit only, 9 wrapping to 0, so the code keeps six digits: 123456 becomes
  // 123457 and 123459 becomes 123450.
  wrong[5] = wrong[5] == '9' ? '0' : static_cast<char>(wrong[5] + 1);
  // A wrong digit, five digits, seven digits, no input and letters all have to end in the same
  // error.
  for (const std::string& input : {wrong + "\n", code.substr(0, 5) + "\n", code + "1\n",
                                   std::string(""), std::string("abcdef\n")}) {
    auto r = run(input);
    ASSERT_FALSE(r.ok()) << input;
    EXPECT_EQ(r.error().chain(),
              std::vector<std::string>{"驗證碼不對（手機的時間要準）：兩步驟驗證沒有開啟，再執行一次"});
    EXPECT_EQ(read_file(state_), before);
  }
  std::ostringstream out;
  ASSERT_TRUE(rd_id_command(state_, out).ok());
  EXPECT_NE(out.str().find("兩步驟驗證：開\n"), std::string::npos);  // the old secret stays
}

TEST(IdentityFile, ReaderRules) {
  TempDir dir;
  auto state = dir / "id.json";
  // Left without its closing brace so that each case can add members or end the object itself.
  const std::string five =
      "{\"id\": \"1\", \"uuid\": \"u\", \"sign_key\": \"k\", \"salt\": \"s\", \"password\": \"p\"";
  // Unknown members are skipped on reading and gone after the next save.
  write_file(state, five + ", \"note\": [1, 2, {\"x\": null}], \"totp\": \"\"}\n  ");
  std::ostringstream out;
  ASSERT_TRUE(rd_password_command(state, "abcdefg", out).ok());
  // Compared in full to pin the member order, the two-space indent and the missing final newline.
  EXPECT_EQ(read_file(state),
            "{\n  \"id\": \"1\",\n  \"uuid\": \"u\",\n  \"sign_key\": \"k\",\n  \"salt\": \"s\",\n"
            "  \"password\": \"abcdefg\"\n}");

  struct Case {
    std::string text, message;
  } cases[] = {
      {five + ", \"password\": \"q\"}", "duplicate field `password` at line 1 column "},
      {five + ", \"totp\": null}", "invalid type: "},
      {"{\"id\": \"1\", \"uuid\": \"u\", \"sign_key\": \"k\", \"salt\": \"s\"}",
       "missing field `password` at line 1 column "},
      {five + "} x", "trailing characters at line 1 column "},
      {"[\"1\", \"u\", \"k\", \"s\", \"p\"]", "invalid type: sequence, expected struct Identity at line 1 column "},
      {"{\"id\": 5}", "invalid type: integer `5`, expected a string at line 1 column "},
  };
  for (const auto& c : cases) {
    write_file(state, c.text);
    std::ostringstream o;
    auto r = rd_id_command(state, o);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().chain().size(), 1u);
    // Compared as a prefix, so the cases need not spell out the column number.
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message();
    EXPECT_EQ(read_file(state), c.text);  // left as it is
    EXPECT_TRUE(o.str().empty());
  }
}

}  // namespace
}  // namespace pemvo::agent
