// The management web address the user types, checked before anything is
// sent to it, and the form encoding of query pairs.
//
// The parser covers what the check needs from the WHATWG URL rules: the
// scheme; for the special schemes (http, https, ws, wss, ftp) user info,
// host (percent-decoding, the IPv4 number forms, IPv6 with compression,
// lower case, non-ASCII names through UTS #46 non-transitional), port, the
// path with its "." and ".." segments and "\" read as "/", and whether a
// query or fragment is present. Other schemes are only parsed far enough to
// know that they are URLs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace pemvo::account {

struct ParsedUrl {
  std::string scheme;  // lower case, without ":"
  bool special = false;
  std::string username;
  std::string password;
  std::string host;  // serialised: "[::1]", "127.0.0.1", "xn--bcher-kva.example"
  std::optional<uint16_t> port;  // absent when empty or the scheme's default
  std::string path;  // serialised; for other schemes the text after the scheme
  std::optional<std::string> query;     // present even when empty ("?")
  std::optional<std::string> fragment;  // present even when empty ("#")

  // The whole URL as the parser writes it back.
  std::string href() const;
};

// Parses an absolute URL; nullopt when the text is not one.
std::optional<ParsedUrl> parse_url(std::string_view text);

inline constexpr std::string_view kUrlIncomplete = "請輸入完整的 pemvo 管理網頁網址";
inline constexpr std::string_view kUrlRefused =
    "管理網頁網址必須使用 HTTPS，且不包含路徑、密碼或查詢參數（本機測試可用 HTTP）";

// The base address for the API: the input without surrounding white space
// and trailing "/", as typed; or one of the two texts above.
base::Result<std::string> check_web_url(std::string_view input);

// application/x-www-form-urlencoded: alphanumerics and "*-._" kept, space as
// "+", every other byte as %XX (upper case).
std::string form_urlencode(std::string_view s);
// "a=1&b=2"; empty for no pairs.
std::string form_urlencode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace pemvo::account
