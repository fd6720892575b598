#include "plain_answer.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/ascii.h"
#include "tunnel/ingress_rewrite.h"

namespace pemvo::tunnel {

namespace {

// What a plain value or reason holds: printable ASCII and tabs.
bool is_plain_char(char c) { return (c >= 0x20 && c < 0x7F) || c == '\t'; }
bool is_plain_blank(char c) { return c == ' ' || c == '\t'; }

// Where the run of plain characters of `bytes` from `p` ends: values and
// the reason are most of a head's bytes, so they are tried 16 at a time.
size_t plain_run_end(std::string_view bytes, size_t p) {
#if defined(__SSE2__)
  const __m128i below_space = _mm_set1_epi8(0x20);
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i del = _mm_set1_epi8(0x7F);
  while (p + 16 <= bytes.size()) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + p));
    // Signed compares: bytes from 0x80 up count as below 0x20.
    const __m128i control = _mm_andnot_si128(_mm_cmpeq_epi8(chunk, tab), _mm_cmplt_epi8(chunk, below_space));
    const __m128i other = _mm_or_si128(control, _mm_cmpeq_epi8(chunk, del));
    const int mask = _mm_movemask_epi8(other);
    if (mask != 0) return p + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    p += 16;
  }
#endif
  while (p < bytes.size() && is_plain_char(bytes[p])) ++p;
  return p;
}

// The fields a plain head's reading looks at, by name.
enum class Special { none, length, connection, refused };
Special special_field(std::string_view name) {
  switch (name.size()) {
    case 14: return base::equal_ignoring_ascii_case(name, "content-length") ? Special::length : Special::none;
    case 10: return base::equal_ignoring_ascii_case(name, "connection") ? Special::connection : Special::none;
    case 16: return base::equal_ignoring_ascii_case(name, "proxy-connection") ? Special::connection : Special::none;
    case 17: return base::equal_ignoring_ascii_case(name, "transfer-encoding") ? Special::refused : Special::none;
    case 7: return base::equal_ignoring_ascii_case(name, "upgrade") ? Special::refused : Special::none;
    default: return Special::none;
  }
}

struct PlainConnectionTokens {
  bool close = false;
  bool keep_alive = false;
};

// A comma-separated list of tokens with blanks around them; false for
// anything else.
bool read_plain_token_list(std::string_view v, PlainConnectionTokens& tokens) {
  bool tokens_only = true;
  for_each_list_piece(v, [&](std::string_view token) {
    if (!is_header_name(token)) tokens_only = false;
    if (base::equal_ignoring_ascii_case(token, "close")) tokens.close = true;
    if (base::equal_ignoring_ascii_case(token, "keep-alive")) tokens.keep_alive = true;
  });
  return tokens_only;
}

}  // namespace

bool read_plain_answer(std::string_view bytes, PlainAnswer& out) {
  // Start line: HTTP/1.x SP 3DIGIT SP reason CRLF.
  if (bytes.size() < 15 || bytes.substr(0, 7) != "HTTP/1." || (bytes[7] != '0' && bytes[7] != '1') ||
      bytes[8] != ' ' || bytes[12] != ' ') {
    return false;
  }
  out.version = bytes[7] == '1' ? 11 : 10;
  out.status = 0;
  for (size_t i = 9; i < 12; ++i) {
    if (bytes[i] < '0' || bytes[i] > '9') return false;
    out.status = out.status * 10 + static_cast<unsigned>(bytes[i] - '0');
  }
  // No body by its status, or an interim answer: the general parser's.
  if (out.status < 200 || out.status == 204 || out.status == 304) return false;
  size_t p = plain_run_end(bytes, 13);
  if (p + 1 >= bytes.size() || bytes[p] != '\r' || bytes[p + 1] != '\n') return false;
  out.reason = bytes.substr(13, p - 13);
  p += 2;

  bool has_length = false;
  PlainConnectionTokens tokens;
  out.field_count = 0;
  for (;;) {
    if (p + 1 >= bytes.size()) return false;
    if (bytes[p] == '\r') {
      if (bytes[p + 1] != '\n') return false;
      p += 2;
      break;
    }
    const size_t name_start = p;
    while (p < bytes.size() && is_token_char(bytes[p])) ++p;
    if (p == name_start || p >= bytes.size() || bytes[p] != ':') return false;
    const std::string_view name = bytes.substr(name_start, p - name_start);
    ++p;
    while (p < bytes.size() && is_plain_blank(bytes[p])) ++p;
    const size_t value_start = p;
    p = plain_run_end(bytes, p);
    // A value ends at CRLF, and the next line is no folded one.
    if (p + 2 >= bytes.size() || bytes[p] != '\r' || bytes[p + 1] != '\n' || is_plain_blank(bytes[p + 2])) return false;
    size_t value_end = p;
    while (value_end > value_start && is_plain_blank(bytes[value_end - 1])) --value_end;
    const std::string_view value = bytes.substr(value_start, value_end - value_start);
    p += 2;

    const Special special = special_field(name);
    if (special == Special::length) {
      // One length of digits only, small enough for any reader.
      if (has_length || value.empty() || value.size() > 18) return false;
      out.length = 0;
      for (char c : value) {
        if (c < '0' || c > '9') return false;
        out.length = out.length * 10 + static_cast<uint64_t>(c - '0');
      }
      has_length = true;
    } else if (special == Special::connection) {
      if (!read_plain_token_list(value, tokens)) return false;
    } else if (special == Special::refused) {
      return false;
    }
    if (out.field_count == out.fields.size()) return false;
    out.fields[out.field_count++] = PlainField{name, value};
  }
  if (!has_length) return false;
  out.keep_alive = out.version == 11 ? !tokens.close : tokens.keep_alive;
  out.size = p;
  return true;
}

}  // namespace pemvo::tunnel
