/*
 * Checks, decodes, counts and repairs UTF-8 text. One strict length test decides what is well
 * formed for both validation and decoding. The repair functions walk the text with the decoder,
 * copy or filter the good characters and put U+FFFD in place of bad bytes.
 */
#include "base/unicode.h"

#include <cstring>

#include "base/encoding.h"

namespace pemvo::base {

namespace {

bool continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// The length of the well-formed character at p (left > 0 bytes there), or 0.
// The narrowed second-byte ranges after E0, ED, F0 and F4 are what exclude
// overlong forms, surrogates and values past U+10FFFF (RFC 3629 section 4).
inline size_t well_formed_length(const uint8_t* p, size_t left) noexcept {
  const uint8_t c = p[0];
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;
  if (c <= 0xDF) return left >= 2 && continuation(p[1]) ? 2 : 0;
  if (c <= 0xEF) {
    if (left < 3 || !continuation(p[1]) || !continuation(p[2])) return 0;
    if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] > 0x9F)) return 0;
    return 3;
  }
  if (c <= 0xF4) {
    if (left < 4 || !continuation(p[1]) || !continuation(p[2]) || !continuation(p[3])) return 0;
    if ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] > 0x8F)) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

// Needs at < text.size(): the first byte is read unchecked, and a larger position would wrap the
// remaining length.
std::optional<Utf8Char> decode_utf8(std::string_view text, size_t at) noexcept {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data()) + at;
  const size_t length = well_formed_length(p, text.size() - at);
  if (length == 0) return std::nullopt;
  if (length == 1) return Utf8Char{p[0], 1};
  // The mask drops the length bits of the lead byte, and each later byte adds six bits: E2 82 AC
  // gives 0x2, then 0x82, then U+20AC.
  char32_t c = p[0] & (0xFF >> (length + 1));
  for (size_t k = 1; k < length; ++k) c = (c << 6) | (p[k] & 0x3F);
  return Utf8Char{c, static_cast<uint8_t>(length)};
}

bool is_valid_utf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // ASCII runs, eight bytes at a time.
    while (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      // A set high bit ends only the inner loop; one character is then checked singly before
      // eight-byte steps are tried again.
      if (w & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p == end) break;
    const size_t length = well_formed_length(p, static_cast<size_t>(end - p));
    if (length == 0) return false;
    p += length;
  }
  return true;
}

size_t utf8_char_count(std::string_view text) noexcept {
  size_t n = 0;
  // Counts the bytes that are not continuations, without validating: E2 82 AC adds one, a stray 80
  // adds nothing.
  for (const char c : text) n += !continuation(static_cast<uint8_t>(c));
  return n;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (const auto d = decode_utf8(text, i)) {
      out.append(text.substr(i, d->length));
      i += d->length;
    } else {
      // Each undecodable byte gets its own three-byte U+FFFD, so a cut-short E2 82 becomes two of
      // them and the result can outgrow the reserved size.
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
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
  // The line and paragraph separators lie outside both groups above but are caught as well.
  return control || bidi || c == 0x2028 || c == 0x2029;
}

std::string sanitize_peer_text(std::string_view text, size_t max_chars) {
  std::string out;
  size_t count = 0;
  for (size_t i = 0; i < text.size() && count < max_chars;) {
    const auto d = decode_utf8(text, i);
    const char32_t c = d ? d->scalar : U'\uFFFD';
    i += d ? d->length : 1;
    // Dropped characters do not use up max_chars, which counts characters kept, not bytes; a
    // U+FFFD standing for a bad byte does count.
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
    // Only the first byte after the lead has the narrowed range: ED A0 80 stops at A0 with length
    // 1, while a cut-short F0 9F 98 gives 3.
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
      // One U+FFFD covers the whole broken prefix, so a final E2 82 yields one here, not two as in
      // to_valid_utf8.
      i += ill_formed_prefix(bytes, i);
    }
  }
  return out;
}

}  // namespace pemvo::base
