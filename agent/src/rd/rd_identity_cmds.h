// The commands that show and edit the remote-desktop identity file without
// running the host: `rd id`, `rd password`, `rd approve`, `rd 2fa enable` and
// `rd 2fa disable`. Each loads the identity (creating it when missing),
// changes one field, saves, and prints one confirmation to `out`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace pemvo::agent {

// The issuer of the enrolment URI: the product word, a blank and the name of
// its remote-desktop function (14 bytes).
inline constexpr std::string_view kTotpIssuer = "Pemvo Remoting";

base::Status rd_id_command(const std::filesystem::path& state, std::ostream& out);
base::Status rd_password_command(const std::filesystem::path& state, std::string_view password,
                                 std::ostream& out);
base::Status rd_approve_command(const std::filesystem::path& state, std::string_view mode,
                                std::ostream& out);
base::Status rd_2fa_disable_command(const std::filesystem::path& state, std::ostream& out);

// Sources `rd 2fa enable` draws from; tests replace them.
struct TotpEnrolDeps {
  std::function<std::vector<uint8_t>()> new_secret;  // 20 bytes from the OS random source
  std::function<int64_t()> unix_time;                // whole seconds, 0 before 1970
};
TotpEnrolDeps default_totp_deps();

base::Status rd_2fa_enable_command(const std::filesystem::path& state, std::istream& in,
                                   std::ostream& out);
base::Status rd_2fa_enable_command(const std::filesystem::path& state, std::istream& in,
                                   std::ostream& out, const TotpEnrolDeps& deps);

// `rd password --stdin`: one line with every CR and LF at its end removed
// (spaces and tabs stay); end of input at once gives the empty text.
base::Result<std::string> read_password_line(std::istream& in);

// otpauth://totp/{issuer}:{account}?secret=..&issuer=..&algorithm=SHA1&digits=6&period=30
std::string totp_uri(std::string_view issuer, std::string_view account,
                     std::span<const uint8_t> secret);

}  // namespace pemvo::agent
