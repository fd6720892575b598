// Unicode text held as UTF-8: one strict decoder (RFC 3629: no overlong
// forms, no surrogates, nothing past U+10FFFF, no cut-off sequences) that
// every reader of outside text shares, the White_Space table, and the form
// in which text a peer chose is shown to a person.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pemvo::base {

struct Utf8Char {
  char32_t scalar;
  uint8_t length;  // bytes taken, 1..4
};

// The character starting at text[at] (at < text.size()), or nothing when the
// bytes there are not well-formed UTF-8: a stray continuation byte, a byte
// that never starts a character (C0, C1, F5..FF), a sequence cut short or
// broken by a byte that is not a continuation, an overlong form, a
// surrogate or a value past U+10FFFF.
std::optional<Utf8Char> decode_utf8(std::string_view text, size_t at) noexcept;

bool is_valid_utf8(std::string_view text) noexcept;
inline bool is_valid_utf8(std::span<const uint8_t> bytes) noexcept {
  return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The number of characters in `text`, counting every byte that is not a
// continuation byte (exact for valid text).
size_t utf8_char_count(std::string_view text) noexcept;

// `text` with every byte that does not belong to a well-formed character
// replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// Unicode's White_Space property: U+0009..000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_unicode_space(char32_t c) noexcept;

// Characters that must never reach a screen or a log line as they are: the
// C0 and C1 controls and DEL (line breaks forge lines, ESC starts terminal
// sequences), the bidirectional controls (U+061C, U+200E, U+200F,
// U+202A..202E, U+2066..2069: they make text read differently from what it
// holds) and the line and paragraph separators U+2028 and U+2029.
bool is_control_or_bidi(char32_t c) noexcept;

// Text a peer supplied (a name, an id) as it may be shown to a person or
// written to a log: C0/C1 controls and the bidirectional embeddings,
// overrides, isolates and marks removed, bytes that are not UTF-8 shown as
// U+FFFD, and at most `max_chars` characters kept.
std::string sanitize_peer_text(std::string_view text, size_t max_chars = 64);

}  // namespace pemvo::base

namespace pemvo::base {

// `bytes` as UTF-8 text, each maximal ill-formed subsequence replaced by one
// U+FFFD (the Unicode "best practice" that most decoders follow).
std::string lossy_utf8(std::string_view bytes);

}  // namespace pemvo::base
