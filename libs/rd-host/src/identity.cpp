/*
 * Produces and checks the values that make up a host's identity: device ID, uuid, random texts,
 * approval mode, JSON form and one-time codes. Random values come from libsodium, and each
 * function that draws them calls ensure_sodium first. totp_check turns a typed code into a number
 * and compares it with totp_code for the steps around the given time.
 */
#include "rd_host/identity.h"

#include "base/encoding.h"
#include "base/json_write.h"
#include "base/unicode.h"

#include "rd_core/crypto.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <array>

namespace pemvo::rd_host {
namespace {

void ensure_sodium() {
  // Idempotent and thread-safe; -1 only when no random source exists at all.
  if (sodium_init() < 0) std::abort();
}

}  // namespace

std::string_view trim_unicode_ws(std::string_view text) { return rd_core::trim_unicode_space(text); }

// Ignores surrounding white space and ASCII case, so " Click " gives Click. Empty text means
// Password, while an unknown word gives nullopt and leaves the decision to the caller.
std::optional<ApproveMode> parse_approve_mode(std::string_view text) {
  std::string_view t = trim_unicode_ws(text);
  if (t.empty()) return ApproveMode::Password;
  std::string lower(t);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "password") return ApproveMode::Password;
  if (lower == "click") return ApproveMode::Click;
  if (lower == "both") return ApproveMode::Both;
  return std::nullopt;
}

std::string_view approve_mode_text(ApproveMode mode) {
  switch (mode) {
    case ApproveMode::Password: return "password";
    case ApproveMode::Click: return "click";
    case ApproveMode::Both: return "both";
  }
  return "password";
}

std::string new_device_id() {
  ensure_sodium();
  // The first digit is 1 to 9 and the rest is padded to eight, so an ID has nine digits and no
  // leading zero: d = 4 and n = 123 give 400000123.
  uint32_t d = 1 + randombytes_uniform(9);
  uint32_t n = randombytes_uniform(100000000);
  return fmt::format("{}{:08}", d, n);
}

std::string random_text(size_t n) {
  ensure_sodium();
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i)
    out += kIdentityAlphabet[randombytes_uniform(static_cast<uint32_t>(kIdentityAlphabet.size()))];
  return out;
}

std::string hex_text(std::span<const uint8_t> bytes) {
  return base::hex_encode(bytes.data(), bytes.size());
}

std::vector<uint8_t> random_bytes(size_t n) {
  ensure_sodium();
  std::vector<uint8_t> out(n);
  randombytes_buf(out.data(), out.size());
  return out;
}

std::string random_uuid_text() {
  ensure_sodium();
  std::array<uint8_t, 16> b;
  randombytes_buf(b.data(), b.size());
  std::string h = hex_text(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20, 12);
}

std::string identity_to_json(const Identity& identity) {
  std::vector<std::pair<std::string_view, const std::string*>> members = {
      {"id", &identity.id},
      {"uuid", &identity.uuid},
      {"sign_key", &identity.sign_key},
      {"salt", &identity.salt},
      {"password", &identity.password}};
  // Empty optional members are left out; parse_identity accepts a file without them.
  if (!identity.totp.empty()) members.push_back({"totp", &identity.totp});
  if (!identity.approve.empty()) members.push_back({"approve", &identity.approve});
  std::string out = "{\n";
  for (size_t i = 0; i < members.size(); ++i) {
    out += "  ";
    base::json::append_quoted(out, members[i].first);
    out += ": ";
    base::json::append_quoted(out, *members[i].second);
    if (i + 1 < members.size()) out += ',';
    out += '\n';
  }
  out += '}';
  return out;
}

uint32_t totp_code(std::span<const uint8_t> secret, uint64_t step) {
  std::array<uint8_t, 8> counter;
  // The step goes into the HMAC as eight bytes, most significant first.
  for (int i = 7; i >= 0; --i) {
    counter[i] = static_cast<uint8_t>(step & 0xFF);
    step >>= 8;
  }
  std::array<uint8_t, EVP_MAX_MD_SIZE> mac;
  unsigned int mac_len = 0;
  // An empty key is a valid HMAC key; pass a non-null pointer all the same.
  static const uint8_t kEmpty = 0;
  HMAC(EVP_sha1(), secret.empty() ? &kEmpty : secret.data(), static_cast<int>(secret.size()),
       counter.data(), counter.size(), mac.data(), &mac_len);
  // The low four bits of the last byte choose where to read four bytes. With the 20 bytes of SHA-1
  // the offset is at most 15, so the last index read is 18. A final byte of 0x5A, for example,
  // selects bytes 10 to 13.
  size_t offset = mac[mac_len - 1] & 0x0F;
  uint32_t binary = (static_cast<uint32_t>(mac[offset] & 0x7F) << 24) |
                    (static_cast<uint32_t>(mac[offset + 1]) << 16) |
                    (static_cast<uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
  return binary % 1000000;
}

// Accepts the previous, current and next 30-second step, but only steps after last_step. The
// caller has to keep the returned step and pass it next time, or the same code would match again.
TotpMatch totp_check(std::span<const uint8_t> secret, std::string_view code, int64_t unix_time,
                     int64_t last_step) {
  std::string digits;
  for (size_t i = 0; i < code.size();) {
    const auto d = base::decode_utf8(code, i);
    const size_t len = d ? d->length : 1;
    // White space is dropped, so "123 456" works; malformed bytes are kept and make the length or
    // digit check fail.
    if (!d || !base::is_unicode_space(d->scalar)) digits.append(code.substr(i, len));
    i += len;
  }
  if (digits.size() != 6) return {};
  uint32_t wanted = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return {};
    wanted = wanted * 10 + static_cast<uint32_t>(c - '0');
  }
  // Floor division: a time before 1970 gives a negative step.
  int64_t step = unix_time / 30;
  // Division truncates toward zero: -1 / 30 is 0 and is corrected to -1, while -30 divides evenly
  // and stays -1.
  if (unix_time % 30 != 0 && unix_time < 0) --step;
  // At time 65 the step is 2, so 1, 2 and 3 are candidates; with last_step 2 only 3 is left.
  for (int64_t s : {step - 1, step, step + 1}) {
    if (s < 0 || s <= last_step) continue;
    if (totp_code(secret, static_cast<uint64_t>(s)) == wanted) return TotpMatch{true, s};
  }
  return {};
}

}  // namespace pemvo::rd_host
