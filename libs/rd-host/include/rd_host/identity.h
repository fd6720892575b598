// The remote-desktop host's persistent identity (rd-identity.json): the
// record, its file text, fresh identities, the approval mode and the TOTP
// check of the second factor.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace pemvo::rd_host {

struct Identity {
  std::string id;
  std::string uuid;
  std::string sign_key;
  std::string salt;
  std::string password;
  std::string totp;     // base32 TOTP secret; empty: no second factor
  std::string approve;  // "password", "click", "both"; empty counts as password

  bool operator==(const Identity&) const = default;
};

// The 56 characters of salts, passwords and login challenges: no 0, 1, l, o,
// I or O, so a password read aloud or copied by hand is not misread.
inline constexpr std::string_view kIdentityAlphabet =
    "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";

enum class ApproveMode { Password = 0, Click = 1, Both = 2 };

// Trims Unicode white space and compares ASCII letters without case; the
// empty text is Password; anything but password/click/both is nothing.
std::optional<ApproveMode> parse_approve_mode(std::string_view text);
std::string_view approve_mode_text(ApproveMode mode);  // "password", "click", "both"

// Nine digits, 100000000..999999999, uniformly drawn.
std::string new_device_id();
// n characters of kIdentityAlphabet, uniformly drawn.
std::string random_text(size_t n);
// 16 random bytes as 8-4-4-4-12 lower-case hexadecimal groups; no version or
// variant bits are forced.
std::string random_uuid_text();
std::string hex_text(std::span<const uint8_t> bytes);
// n bytes from the operating system's cryptographic random source.
std::vector<uint8_t> random_bytes(size_t n);

// The file text: "{", one `  "key": "value"` line per member (totp and
// approve only when not empty), "}" with no line feed after it.
std::string identity_to_json(const Identity& identity);

// Strict reader of the file text. Errors are the JSON reader's messages with
// " at line L column C".
base::Result<Identity> parse_identity(std::string_view text);

// Reads the file as it is now; a missing file is an error (its code is
// no_such_file_or_directory).
base::Result<Identity> read_identity(const std::filesystem::path& path);
// Reads the file; creates, saves and returns a new identity when it does not
// exist. Errors carry the system's or the JSON reader's message, no context.
base::Result<Identity> load_identity(const std::filesystem::path& path);
// Creates missing parent folders and replaces the file atomically.
base::Status save_identity(const Identity& identity, const std::filesystem::path& path);
Identity new_identity();

struct TotpMatch {
  bool matched = false;
  int64_t step = 0;
};

// RFC 6238 (HMAC-SHA1, 6 digits, 30-second steps). White space is removed
// from the code, which must then be exactly six ASCII digits. Tries the steps
// before, at and after `unix_time`'s step, skipping a negative step or one
// not greater than `last_step` so that a code is never accepted twice.
TotpMatch totp_check(std::span<const uint8_t> secret, std::string_view code, int64_t unix_time,
                     int64_t last_step);

// The six-digit code of one time step (exposed for tests and enrolment).
uint32_t totp_code(std::span<const uint8_t> secret, uint64_t step);

// Unicode white space trimmed from both ends of UTF-8 text.
std::string_view trim_unicode_ws(std::string_view text);

}  // namespace pemvo::rd_host
