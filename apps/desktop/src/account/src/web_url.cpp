/*
 * Parses a typed address into normalised parts and decides from those parts whether it may serve
 * as the API base. parse_url splits off scheme, authority and tail, sends the host through
 * percent-decoding, IDNA and the IP address forms, and resolves the path. check_web_url judges the
 * result, so different spellings of one host are treated alike, but returns the text as typed. The
 * form encoding at the end is separate and serves the query strings of API requests. The functions
 * keep no state and can be called from several threads.
 */
#include "account/web_url.h"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>

#include "base/encoding.h"
#include "base/unicode.h"

namespace pemvo::account {
namespace {

// ASCII only and independent of the locale, unlike the <cctype> functions, which also must not be
// given negative char values.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Also serves as the test for the special schemes: parse_url treats a scheme as special exactly
// when it has a default port here.
std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Decodes once and leaves a "%" without two hex digits as it is: "%41" becomes "A", "%4" stays,
// and "%2541" becomes "%41", not "A". The result can hold arbitrary bytes, including invalid
// UTF-8.
std::string percent_decode_bytes(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) &&
        is_hex(s[i + 2])) {
      out.push_back(
          static_cast<char>(base::hex_digit_value(s[i + 1]) * 16 + base::hex_digit_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Code points a host may never hold.
bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
bool forbidden_domain(unsigned char c) {
  // A "%" still present after decoding is refused, so "a%25b" is not a host.
  return forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7f;
}

// One IPv4 part: decimal, 0x hexadecimal or 0 octal. nullopt: not a number.
std::optional<uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  // Only the prefix was there: "0x" counts as zero.
  if (s.empty()) return 0;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16) {
      if (!is_hex(c)) return std::nullopt;
      d = base::hex_digit_value(c);
    } else {
      if (!is_digit(c)) return std::nullopt;
      d = c - '0';
      if (d >= radix) return std::nullopt;
    }
    v = v * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
    // Without the cap a long run of digits would wrap around 64 bits and could come out as a
    // small, valid number. The capped value times 16 still fits, and it exceeds the largest limit
    // in parse_ipv4, 2^32.
    if (v > 0xffffffffffULL) v = 0xffffffffffULL;  // far past any valid value
  }
  return v;
}

// Keeps empty parts and returns at least one: "1.2." gives "1", "2" and "", and an empty text
// gives one empty part. That is why the callers may use back() without a check.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Whether the domain ends in a number, which makes it an IPv4 address.
bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  // One trailing dot is ignored, so "1.2.3.4." counts as an address too.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // Digits are enough here, even if they are no valid number: "09" or "example.1" commits the host
  // to parse_ipv4, which then refuses it, so it is never taken as a name.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    return std::all_of(last.begin() + 2, last.end(), is_hex);
  }
  return false;
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last part covers 5 - n bytes for n parts. For "127.1" that is three bytes, so it must be
  // below 2^24; with four parts the limit is 256.
  const uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  uint64_t addr = numbers.back();
  // The leading parts fill the address from the top byte: in "127.1" the 127 is shifted by 24 bits
  // and added to 1.
  for (size_t i = 0; i + 1 < numbers.size(); ++i) addr += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((addr >> (8 * i)) & 0xff);
    if (i) out += '.';
  }
  return out;
}

// Takes the text between the brackets and returns the shortest form with brackets. Eight 16-bit
// pieces are filled from the left; `compress` remembers where "::" stood, and the pieces after it
// are moved to the end afterwards.
std::optional<std::string> parse_ipv6(std::string_view in) {
  std::array<uint16_t, 8> a{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  // Reads past the end give a zero byte, so the look-ahead below needs no bounds checks. A real
  // zero byte in the text is told apart by comparing p with the size.
  auto at = [&](size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The "::" takes up one piece itself, which stays zero; `compress` is the index of the piece
    // after it.
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" would leave the number of zeros on each side open.
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    size_t length = 0;
    // At most four hex digits; a fifth is neither "." nor ":" and is refused further down.
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(base::hex_digit_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      // The tail fills two pieces, so at least two must be free.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (p < in.size()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          int n = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = n;
          } else if (ipv4_piece == 0) {
            // A leading zero, as in "01", is refused here, whereas the plain IPv4 form reads it as
            // octal.
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + n;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share one piece: 127 is stored first, then 127 * 256 + 0 gives 7f00.
        // `piece` moves on after the second and fourth number.
        a[piece] = static_cast<uint16_t>(a[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single ":" at the end has no piece after it. In "1::" the second colon is still ahead,
      // so that form passes.
      if (p >= in.size()) return std::nullopt;
    } else if (p < in.size()) {
      return std::nullopt;
    }
    a[piece++] = static_cast<uint16_t>(value);
  }
  if (compress) {
    // Moves the pieces after "::" to the end. For "1::2", piece is 3 and compress 2, so one swap
    // brings the 2 from index 2 to index 7 and leaves zeros between.
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  // The first longest run of two or more zero pieces is written as "::".
  size_t best_start = 8, best_len = 1;
  for (size_t i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    // The strict comparison keeps the first of equal runs, and starting from length 1 leaves a
    // lone zero written out. 1:0:0:2:0:0:0:3 becomes "[1:0:0:2::3]".
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  static constexpr char kHex[] = "0123456789abcdef";
  bool ignore0 = false;
  for (size_t i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // The piece before has already written its ":", so one more completes the "::"; at index 0
      // there is none before it.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string h;
    uint16_t v = a[i];
    // Runs at least once, so a zero piece is written as "0"; leading zeros are left out.
    do {
      h.insert(h.begin(), kHex[v & 0xf]);
      v >>= 4;
    } while (v);
    out += h;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = std::all_of(domain.begin(), domain.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    // Only a label that begins with "xn--", in any case, needs the IDNA
    // check; lowering the rest is all it would do. Deciding on the lowered
    // text makes a host read once read the same way again from its output.
    std::string lowered = to_lower(domain);
    if (!lowered.starts_with("xn--") && lowered.find(".xn--") == std::string::npos) return lowered;
  }
  // Percent-decoding can produce any bytes, and the IDNA library expects UTF-8.
  if (!base::is_valid_utf8(domain)) return std::nullopt;
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK) return std::nullopt;
  // The result is copied before the buffer, which libidn2 allocated, is given back with its own
  // free function.
  std::string result = to_lower(out);
  idn2_free(out);
  return result;
}

// The order matters: decoding and IDNA mapping can both produce characters a host may not hold, so
// the check runs on their result. "a%2Fb" turns into "a/b" and is refused.
std::optional<std::string> parse_special_host(std::string_view input) {
  if (input.empty()) return std::nullopt;
  if (input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  auto ascii = domain_to_ascii(percent_decode_bytes(input));
  if (!ascii || ascii->empty()) return std::nullopt;
  for (char c : *ascii) {
    if (forbidden_domain(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// The encoded dot counts as a dot, so "%2e%2e" cannot carry a parent step past the path handling.
bool is_single_dot(std::string_view s) { return s == "." || to_lower(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
  std::string l = to_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

std::string serialise_path(std::string_view input) {
  // `input` is everything between the authority and "?"/"#".
  if (!input.empty() && (input[0] == '/' || input[0] == '\\')) input.remove_prefix(1);
  std::vector<std::string> segments;
  size_t start = 0;
  for (;;) {
    size_t end = input.find_first_of("/\\", start);
    const bool last = end == std::string_view::npos;
    std::string_view seg = input.substr(start, last ? std::string_view::npos : end - start);
    if (is_double_dot(seg)) {
      // At the root there is nothing to remove, so surplus ".." segments have no effect. As the
      // last segment it leaves an empty one behind: "/a/.." becomes "/", and "/a/b/.." becomes
      // "/a/".
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      segments.emplace_back(seg);
    }
    if (last) break;
    start = end + 1;
  }
  std::string out;
  for (auto& s : segments) {
    out += '/';
    out += s;
  }
  return out;
}

std::string_view trim_c0_and_space(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
  return s;
}

// Removes leading and trailing Unicode white space.
std::string_view trim_unicode_space(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    auto ch = base::decode_utf8(s, begin);
    if (!ch || !base::is_unicode_space(ch->scalar)) break;
    begin += ch->length;
  }
  size_t end = s.size();
  // Walks backwards one character at a time: it steps over UTF-8 continuation bytes to the lead
  // byte and decodes from there. The length must reach exactly to `end`, otherwise the bytes are
  // malformed and stay.
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    auto ch = base::decode_utf8(s, start);
    if (!ch || start + ch->length != end || !base::is_unicode_space(ch->scalar)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view text) {
  std::string input;
  // Tabs and line breaks are dropped inside the text as well, so an address broken over two lines
  // still parses.
  for (char c : trim_c0_and_space(text)) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }
  std::string_view s = input;
  if (s.empty() || !is_alpha(s[0])) return std::nullopt;
  size_t colon = 1;
  while (colon < s.size() &&
         (is_alpha(s[colon]) || is_digit(s[colon]) || s[colon] == '+' || s[colon] == '-' ||
          s[colon] == '.')) {
    ++colon;
  }
  // Text without a scheme is no absolute URL: "example.com" fails here. "localhost:8080" passes as
  // scheme "localhost" with path "8080", and check_web_url then refuses it for its scheme.
  if (colon >= s.size() || s[colon] != ':') return std::nullopt;
  ParsedUrl url;
  url.scheme = to_lower(s.substr(0, colon));
  std::string_view rest = s.substr(colon + 1);
  url.special = default_port(url.scheme).has_value();
  if (!url.special) {
    // Another scheme (file: included): only its shape matters here.
    if (rest.starts_with("//") && url.scheme != "file") {
      // Without a delimiter the search gives npos, and npos - 2 is still longer than any text, so
      // substr takes everything to the end.
      std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
      size_t at = authority.rfind('@');
      std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
      if (host.starts_with('[')) {
        size_t close = host.find(']');
        if (close == std::string_view::npos || !parse_ipv6(host.substr(1, close - 1))) return std::nullopt;
      } else {
        host = host.substr(0, host.find(':'));
        for (char c : host) {
          if (forbidden_host(static_cast<unsigned char>(c))) return std::nullopt;
        }
      }
    }
    // Host, user info, query and fragment are not split off for these schemes; the text stays
    // whole in `path`, which is what href() writes back.
    url.path = std::string(rest);
    return url;
  }

  // Special schemes: any run of slashes or backslashes leads to the authority.
  size_t p = 0;
  while (p < rest.size() && (rest[p] == '/' || rest[p] == '\\')) ++p;
  size_t auth_end = rest.find_first_of("/\\?#", p);
  if (auth_end == std::string_view::npos) auth_end = rest.size();
  std::string_view authority = rest.substr(p, auth_end - p);
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    size_t c = info.find(':');
    url.username = std::string(info.substr(0, c));
    if (c != std::string_view::npos) url.password = std::string(info.substr(c + 1));
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority, port;
  bool has_port = false;
  // The colons inside the brackets are not port separators, so the search for the port begins
  // after "]".
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
      has_port = true;
    }
  } else if (size_t c = authority.find(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
    has_port = true;
  }
  auto parsed_host = parse_special_host(host);
  if (!parsed_host) return std::nullopt;
  url.host = *parsed_host;
  if (has_port && !port.empty()) {
    uint32_t v = 0;
    for (char c : port) {
      if (!is_digit(c)) return std::nullopt;
      v = v * 10 + static_cast<uint32_t>(c - '0');
      // Tested after each digit, so `v` cannot overflow however long the port is. Leading zeros do
      // no harm: "00443" is 443, which for https is the default and leaves `port` unset.
      if (v > 65535) return std::nullopt;
    }
    if (v != *default_port(url.scheme)) url.port = static_cast<uint16_t>(v);
  }
  std::string_view tail = rest.substr(auth_end);
  // The fragment is cut off first, because a "?" after "#" belongs to it: "#a?b" has the fragment
  // "a?b" and no query.
  size_t hash = tail.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = std::string(tail.substr(hash + 1));
    tail = tail.substr(0, hash);
  }
  size_t question = tail.find('?');
  if (question != std::string_view::npos) {
    url.query = std::string(tail.substr(question + 1));
    tail = tail.substr(0, question);
  }
  url.path = serialise_path(tail);
  return url;
}

// An empty password is left out with its ":", and with neither name nor password the "@" goes too.
// An empty query or fragment keeps its mark, since both are optional and not merely empty.
std::string ParsedUrl::href() const {
  std::string out = scheme + ":";
  if (!special) return out + path;
  out += "//";
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out += "@";
  }
  out += host;
  if (port) out += ":" + std::to_string(*port);
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// Text that is no URL gets the first message, and a URL that breaks a rule gets the second.
base::Result<std::string> check_web_url(std::string_view input) {
  std::string_view trimmed = trim_unicode_space(input);
  auto url = parse_url(trimmed);
  if (!url) return base::Error(std::string(kUrlIncomplete));
  const bool local = url->host == "localhost" || url->host == "127.0.0.1" || url->host == "[::1]";
  const bool scheme_ok = url->scheme == "https" || (url->scheme == "http" && local);
  // Query and fragment are refused by presence, so a bare "?" or "#" at the end is enough.
  if (!scheme_ok || !url->username.empty() || !url->password.empty() || url->query ||
      url->fragment || url->path != "/") {
    return base::Error(std::string(kUrlRefused));
  }
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  return std::string(trimmed);
}

std::string form_urlencode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps c >> 4 within 0 to 15; a negative char would index outside kHex. Text
  // is encoded byte by byte, so "é" in UTF-8 becomes "%C3%A9".
  for (unsigned char c : s) {
    if (is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c)) || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

std::string form_urlencode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Each pair writes at least its "=", so after the first one `out` is never empty, even for an
    // empty name and value.
    if (!out.empty()) out.push_back('&');
    out += form_urlencode(name);
    out.push_back('=');
    out += form_urlencode(value);
  }
  return out;
}

}  // namespace pemvo::account
