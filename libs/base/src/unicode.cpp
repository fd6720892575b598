#include "base/unicode.h"

#include <cstring>

#include "base/encoding.h"

namespace pemvo::base {

namespace {

bool continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// The lead byte's length and the range its first continuation byte must lie
// in; the narrowed ranges after E0, ED, F0 and F4 are what exclude overlong
// forms, surrogates and values past U+10FFFF (RFC 3629 section 4).
struct Lead {
  uint8_t length;
  uint8_t low;
  uint8_t high;
};

Lead lead_of(uint8_t b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  return {0, 0, 0};
}

}  // namespace

std::optional<Utf8Char> decode_utf8(std::string_view text, size_t at) noexcept {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data()) + at;
  const size_t left = text.size() - at;
  const Lead lead = lead_of(p[0]);
  if (lead.length == 1) return Utf8Char{p[0], 1};
  if (lead.length == 0 || left < lead.length) return std::nullopt;
  if (p[1] < lead.low || p[1] > lead.high) return std::nullopt;
  char32_t c = p[0] & (0xFF >> (lead.length + 1));
  for (size_t k = 1; k < lead.length; ++k) {
    if (!continuation(p[k])) return std::nullopt;
    c = (c << 6) | (p[k] & 0x3F);
  }
  return Utf8Char{c, lead.length};
}

bool is_valid_utf8(std::string_view text) noexcept {
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    // ASCII runs, eight bytes at a time.
    while (n - i >= 8) {
      uint64_t w;
      std::memcpy(&w, text.data() + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i == n) break;
    const auto d = decode_utf8(text, i);
    if (!d) return false;
    i += d->length;
  }
  return true;
}

bool is_unicode_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_control_or_bidi(char32_t c) noexcept {
  const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
  const bool bidi = c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
                    (c >= 0x2066 && c <= 0x2069);
  return control || bidi || c == 0x2028 || c == 0x2029;
}

std::string sanitize_peer_text(std::string_view text, size_t max_chars) {
  std::string out;
  size_t count = 0;
  for (size_t i = 0; i < text.size() && count < max_chars;) {
    const auto d = decode_utf8(text, i);
    const char32_t c = d ? d->scalar : U'\uFFFD';
    i += d ? d->length : 1;
    if (is_control_or_bidi(c)) continue;
    append_utf8(out, static_cast<uint32_t>(c));
    ++count;
  }
  return out;
}

}  // namespace pemvo::base

namespace pemvo::base {

namespace {

// How many bytes from `at` start a well-formed sequence that is cut short
// or broken (Unicode Table 3-7); at least 1.
size_t ill_formed_prefix(std::string_view s, size_t at) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(at);
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  size_t len = 1;
  for (size_t k = 0; k < need && at + len < s.size(); ++k) {
    const unsigned char d = b(at + len);
    if (d < (k == 0 ? lo : 0x80) || d > (k == 0 ? hi : 0xBF)) break;
    ++len;
  }
  return len;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    if (const auto d = decode_utf8(bytes, i)) {
      out.append(bytes.substr(i, d->length));
      i += d->length;
    } else {
      out.append("\xEF\xBF\xBD");
      i += ill_formed_prefix(bytes, i);
    }
  }
  return out;
}

}  // namespace pemvo::base
