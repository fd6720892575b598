/*
 * Holds the decisions of an update that need no socket or file. For each GET, fetch.cpp takes the
 * request bytes, the reading of the response head and the final length test from here. The
 * manifest text then goes through parse_manifest and is_newer_version, and the digest that Sha256
 * built during the download goes to verify_update. Failures come back as error results whose texts
 * can be shown to the user.
 */
#include "update/update.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "base/ascii.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/unicode.h"
#include "rd_core/crypto.h"

namespace pemvo::update {

namespace json = base::json;

namespace {

bool read_file_info(json::Reader& r, FileInfo& info) {
  static const json::Record<FileInfo> record(
      "struct FileInfo", {json::member<&FileInfo::size>("size"), json::member<&FileInfo::sha256>("sha256"),
                          json::member<&FileInfo::sig>("sig")});
  return record.read(r, info);
}

bool read_files(json::Reader& r, Manifest& m) {
  m.files.clear();
  return json::read_map(r, [&m](json::Reader& rr, std::string_view key) {
    // Each entry starts from a fresh FileInfo, so a repeated key replaces the earlier entry whole
    // and inherits none of its fields.
    FileInfo info;
    if (!read_file_info(rr, info)) return false;
    m.files[std::string(key)] = std::move(info);
    return true;
  });
}

// Unlike std::isspace, this does not depend on the locale and is defined for negative char values.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// '.', '-' and '+' all end a piece, and a piece counts only by its leading digits: "v1.12.3-rc1"
// gives {1, 12, 3}, "2.0" gives {2, 0, 0} and "1.2rc3.4" gives {1, 2, 4}. A piece without leading
// digits, or too large for 64 bits, counts as 0.
std::array<uint64_t, 3> version_numbers(std::string_view text) {
  std::string_view s = rd_core::trim_unicode_space(text);
  while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  std::array<uint64_t, 3> out{0, 0, 0};
  size_t piece = 0;
  size_t start = 0;
  // `i` runs one past the last character so that the end of the text closes the last piece too.
  for (size_t i = 0; i <= s.size() && piece < 3; ++i) {
    if (i < s.size() && s[i] != '.' && s[i] != '-' && s[i] != '+') continue;
    const std::string_view part = s.substr(start, i - start);
    size_t digits = 0;
    while (digits < part.size() && part[digits] >= '0' && part[digits] <= '9') ++digits;
    uint64_t n = 0;
    if (digits > 0) {
      auto [p, ec] = std::from_chars(part.data(), part.data() + digits, n);
      if (ec != std::errc()) n = 0;
    }
    out[piece++] = n;
    start = i + 1;
  }
  return out;
}

}  // namespace

// "files" may be missing; the map is then empty and check_for_update finds no entry for its
// target.
base::Result<Manifest> parse_manifest(std::string_view body) {
  static const json::Record<Manifest> record(
      "struct Manifest", {json::member<&Manifest::version>("version"),
                          json::member<&Manifest::auto_update>("auto_update"),
                          json::Field<Manifest>{"files", json::Need::optional, &read_files}});
  return record.parse(body);
}

bool is_newer_version(std::string_view offered, std::string_view current) {
  // Arrays compare from the first number on, so 1.10.0 is greater than 1.9.9. Versions that differ
  // only after the third number are equal: 1.2.3 is not newer than 1.2.3-rc1.
  return version_numbers(offered) > version_numbers(current);
}

// "[::1]:443" gives "::1": the split is at the last ':', and the brackets go afterwards.
std::string server_host_name(std::string_view server) {
  const size_t colon = server.rfind(':');
  std::string_view host = colon == std::string_view::npos ? server : server.substr(0, colon);
  if (colon == std::string_view::npos) return std::string(server);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return std::string(host);
}

// Owns the OpenSSL context and keeps its type out of the header.
struct Sha256::Ctx {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) { EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr); }
// Defined here because the unique_ptr needs the complete Ctx to delete it.
Sha256::~Sha256() = default;

void Sha256::update(std::span<const uint8_t> bytes) { EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()); }

// Ends the hash: call it once, with no update afterwards, since the context is not started again.
Digest Sha256::finish() {
  Digest d{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_->md, d.data(), &n);
  return d;
}

base::Status verify_update(uint64_t length, const Digest& digest, const FileInfo& entry,
                           const std::optional<ReleaseKey>& key) {
  // Size 0 means the manifest stated none; the digest below still has to match.
  if (entry.size != 0 && entry.size != length) return base::Error("大小不符（下載不完整？）");
  const std::string actual = base::hex_encode(digest.data(), digest.size());
  if (!base::equal_ignoring_ascii_case(trim_ascii(entry.sha256), actual)) return base::Error("SHA-256 不符");
  if (!key) return base::ok_status();
  if (entry.sig.empty()) return base::Error("這個 agent 要求發行簽章，但伺服器上的檔案沒有簽");
  const std::string_view sig_text = trim_ascii(entry.sig);
  std::array<uint8_t, 64> sig{};
  // The length is tested first, so the 128 digits fill exactly the 64 bytes of `sig`.
  if (sig_text.size() != 128 || !base::hex_decode_into(sig_text, sig.data(), sig.size())) {
    return base::Error("簽章格式不對");
  }
  // sodium_init returns 1 when it has already run, so only a negative result is a failure.
  if (sodium_init() < 0) return base::Error("crypto library unavailable");
  // A point that does not decode, and one of small order, are no key at all.
  if (crypto_core_ed25519_is_valid_point(key->data()) != 1) return base::Error("內建的公鑰不對");
  // The signed message is the raw digest computed from the received bytes, not the hex text of the
  // manifest.
  if (crypto_sign_verify_detached(sig.data(), digest.data(), digest.size(), key->data()) != 0) {
    return base::Error("發行簽章不對：拒絕更新");
  }
  return base::ok_status();
}

std::string http_get_request(std::string_view path, std::string_view host,
                             std::string_view agent_version) {
  std::string req;
  req.append("GET ").append(path).append(" HTTP/1.1\r\n");
  req.append("Host: ").append(host).append("\r\n");
  // read_response takes the end of the stream as the end of the body, so the server must close
  // after this one answer.
  req.append("Connection: close\r\n");
  req.append("User-Agent: pemvo-agent/").append(agent_version).append("\r\n\r\n");
  return req;
}

base::Result<ResponseHead> read_response_head(std::string_view head_bytes, std::string_view path) {
  // The lines below are views into this copy, so it must live as long as they do. It also keeps
  // invalid UTF-8 in the status line out of the error text.
  const std::string head = base::lossy_utf8(head_bytes);
  std::vector<std::string_view> lines;
  {
    std::string_view rest = head;
    for (;;) {
      const size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      lines.push_back(line);
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  const std::string_view status_line = lines.front();
  {
    // The second white-space separated word.
    std::string_view s = status_line;
    auto next_word = [&s]() {
      while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
      size_t n = 0;
      while (n < s.size() && !is_space(s[n])) ++n;
      std::string_view w = s.substr(0, n);
      s.remove_prefix(n);
      return w;
    };
    // The first word is skipped unread. "HTTP/1.1 404 Not Found" then gives "404" and fails, as
    // does a line with only one word, whose second word is empty.
    next_word();
    if (next_word() != "200") return base::Error(std::string(path) + "：" + std::string(status_line));
  }
  ResponseHead out;
  for (const std::string_view line : lines) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!base::equal_ignoring_ascii_case(rd_core::trim_unicode_space(line.substr(0, colon)), "content-length")) continue;
    std::string_view value = rd_core::trim_unicode_space(line.substr(colon + 1));
    // std::from_chars takes no plus sign, so "+12" is read as 12 only after this.
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // "12x", an empty value or a number beyond 64 bits leaves the length unset, and
    // check_content_length then has nothing to compare.
    if (!value.empty() && ec == std::errc() && p == value.data() + value.size()) out.content_length = n;
    // Only the first Content-Length line counts, even when its value could not be used.
    break;
  }
  return out;
}

// A body that is too long fails like one that is too short: 900 bytes received with 1000 stated
// reports "900 / 1000".
base::Status check_content_length(const ResponseHead& head, uint64_t body_length) {
  if (head.content_length && *head.content_length != body_length) {
    return base::Error("下載不完整（" + std::to_string(body_length) + " / " +
                       std::to_string(*head.content_length) + " bytes）");
  }
  return base::ok_status();
}

}  // namespace pemvo::update
