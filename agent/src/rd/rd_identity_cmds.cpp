/*
 * Shows and edits the remote-desktop identity. The editing commands print their confirmation only
 * after save_identity has succeeded, so a failed save never looks like a change. Enabling two-step
 * verification also has to show the new secret first, and stores it only once a code computed from
 * it has been typed back. Output goes through write_out, which turns a failed stream into an
 * error.
 */
#include "rd/rd_identity_cmds.h"

#include <fmt/format.h>

#include <cerrno>
#include <istream>
#include <ostream>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/unicode.h"
#include "rd/terminal_qr.h"
#include "rd_host/identity.h"

namespace pemvo::agent {
namespace {

using rd_host::ApproveMode;

std::string_view mode_description(ApproveMode mode) {
  switch (mode) {
    case ApproveMode::Password: return "只用密碼";
    case ApproveMode::Click: return "只能在這台按「接受」";
    case ApproveMode::Both: return "密碼或在這台按「接受」都可以";
  }
  // Reached only by a value outside the enum; it gives the same mode that rd_id_command falls back
  // to.
  return "只用密碼";
}

base::Status write_out(std::ostream& out, std::string_view text) {
  out << text;
  // Streams need not set errno, so EIO stands in when it is 0; otherwise a failed write would
  // carry the code for success.
  if (!out) return base::Error::from_errno(errno ? errno : EIO);
  return {};
}

}  // namespace

base::Status rd_id_command(const std::filesystem::path& state, std::ostream& out) {
  PEMVO_TRY(rd_host::Identity id, rd_host::load_identity(state));
  // An approve text that does not parse is shown as password mode; the file itself is not
  // corrected here.
  ApproveMode mode = rd_host::parse_approve_mode(id.approve).value_or(ApproveMode::Password);
  return write_out(
      out, fmt::format("ID：{}\n固定密碼：{}\n兩步驟驗證：{}\n接受連線：{}（`pemvo-agent rd approve "
                       "password|click|both` 改）\n",
                       id.id, id.password,
                       id.totp.empty() ? "關（`pemvo-agent rd 2fa enable` 開啟）" : "開",
                       mode_description(mode)));
}

base::Status rd_password_command(const std::filesystem::path& state, std::string_view password,
                                 std::ostream& out) {
  // Counts characters, not bytes: six Chinese characters pass, "abcde" does not. The test comes
  // before load_identity, so a refused password neither creates nor rewrites the file.
  if (base::utf8_char_count(password) < 6) return base::Error("密碼至少 6 個字");
  PEMVO_TRY(rd_host::Identity id, rd_host::load_identity(state));
  id.password = std::string(password);
  PEMVO_CHECK(rd_host::save_identity(id, state));
  return write_out(out, fmt::format("已更新 ID {} 的固定密碼（正在跑的 `rd up` 下一條連線開始生效）\n",
                                    id.id));
}

base::Status rd_approve_command(const std::filesystem::path& state, std::string_view mode_text,
                                std::ostream& out) {
  // Parsed before loading, so a mistyped mode leaves the file alone.
  auto mode = rd_host::parse_approve_mode(mode_text);
  if (!mode)
    return base::Error("要是 password（只用密碼）、click（只能按接受）或 both（兩者皆可）");
  PEMVO_TRY(rd_host::Identity id, rd_host::load_identity(state));
  // Stores the text of the parsed mode rather than what was typed, so the file holds one spelling
  // per mode.
  id.approve = std::string(rd_host::approve_mode_text(*mode));
  PEMVO_CHECK(rd_host::save_identity(id, state));
  return write_out(out,
                   fmt::format("ID {} 接受連線的方式：{}（正在跑的 `rd up` 下一條連線開始生效）\n",
                               id.id, mode_description(*mode)));
}

base::Status rd_2fa_disable_command(const std::filesystem::path& state, std::ostream& out) {
  PEMVO_TRY(rd_host::Identity id, rd_host::load_identity(state));
  // An empty totp is the mark for "off"; rd_id_command reads it the same way.
  id.totp.clear();
  PEMVO_CHECK(rd_host::save_identity(id, state));
  return write_out(out, fmt::format("已關閉 ID {} 的兩步驟驗證（只要密碼就能連）\n", id.id));
}

TotpEnrolDeps default_totp_deps() {
  TotpEnrolDeps d;
  // 20 bytes are 160 bits, which base32 writes as exactly 32 characters with no padding,
  // convenient for typing by hand.
  d.new_secret = [] { return rd_host::random_bytes(20); };
  d.unix_time = [] {
    const int64_t secs = base::SystemClock::instance().unix_seconds();
    return secs < 0 ? int64_t{0} : secs;
  };
  return d;
}

base::Status rd_2fa_enable_command(const std::filesystem::path& state, std::istream& in,
                                   std::ostream& out) {
  return rd_2fa_enable_command(state, in, out, default_totp_deps());
}

base::Status rd_2fa_enable_command(const std::filesystem::path& state, std::istream& in,
                                   std::ostream& out, const TotpEnrolDeps& deps) {
  PEMVO_TRY(rd_host::Identity id, rd_host::load_identity(state));
  // The secret stays in memory until the code has been checked. A write error, a read error or a
  // wrong code returns before the save, so the earlier totp setting remains in force.
  const std::vector<uint8_t> secret = deps.new_secret();
  const std::string secret_text = base::base32_encode(secret.data(), secret.size());
  const std::string uri = totp_uri(kTotpIssuer, id.id, secret);

  std::string qr = render_qr(uri);
  // An empty picture is not a failure: enrolment goes on with the key printed as text below.
  if (!qr.empty()) PEMVO_CHECK(write_out(out, qr + "\n"));
  PEMVO_CHECK(write_out(
      out, "用驗證器 App（Google Authenticator、Microsoft Authenticator、Authy…）掃上面的 QR code，\n"));
  PEMVO_CHECK(write_out(out, fmt::format("掃不到就手動輸入金鑰：{}（帳號 {}）\n", secret_text, id.id)));
  PEMVO_CHECK(write_out(out, "輸入 App 上的 6 位數驗證碼確認："));
  // The prompt ends without a newline, so it is flushed by hand before the read blocks. The flush
  // can fail too, hence the second look at the stream.
  out.flush();
  if (!out) return base::Error::from_errno(errno ? errno : EIO);

  std::string line;
  // Cleared so that a code left by an earlier call is not reported as the reason for a failed
  // read.
  errno = 0;
  std::getline(in, line);
  // Only bad() counts as an error. End of input leaves the line empty and goes on to the code
  // check.
  if (in.bad()) return base::Error::from_errno(errno ? errno : EIO);

  // Checks against the raw bytes whose base32 form was shown to the user, and which is stored on a
  // match.
  rd_host::TotpMatch m = rd_host::totp_check(secret, line, deps.unix_time(), 0);
  if (!m.matched)
    return base::Error("驗證碼不對（手機的時間要準）：兩步驟驗證沒有開啟，再執行一次");
  id.totp = secret_text;
  PEMVO_CHECK(rd_host::save_identity(id, state));
  return write_out(out,
                   "已開啟：控制端輸入密碼後還要輸入驗證碼（遠端桌面協定的官方用戶端會跳出驗證碼輸入框）"
                   "。正在跑的 `rd up` 下一條連線開始生效\n");
}

base::Result<std::string> read_password_line(std::istream& in) {
  std::string line;
  errno = 0;
  std::getline(in, line);
  // End of input does not set bad(), so an empty stream gives an empty password. For "abc \r\n",
  // getline takes the LF and the loop the CR, leaving "abc " with its blank.
  if (in.bad()) return base::Error::from_errno(errno ? errno : EIO);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

std::string totp_uri(std::string_view issuer, std::string_view account,
                     std::span<const uint8_t> secret) {
  // Issuer and account are encoded separately, so the colon between them stays literal. The issuer
  // is used twice, in the label and as a parameter, and the six digits match the prompt of the
  // enable command.
  const std::string enc_issuer = base::percent_encode(issuer);
  return fmt::format("otpauth://totp/{}:{}?secret={}&issuer={}&algorithm=SHA1&digits={}&period={}",
                     enc_issuer, base::percent_encode(account),
                     base::base32_encode(secret.data(), secret.size()), enc_issuer, 6, 30);
}

}  // namespace pemvo::agent
