// Text encodings of bytes, all strict on input:
// - base64 (RFC 4648 section 4, standard alphabet, or section 5, URL-safe):
//   '=' padding required, length a multiple of 4, no whitespace, and the
//   unused bits of the last symbol zero ("AB==" is refused: it would not be
//   what encoding the decoded byte gives);
// - hex: lower-case out, either case in;
// - base32 (RFC 4648 section 6 alphabet): no padding out; in, either case,
//   padding optional but then complete, unused trailing bits zero;
// - percent-encoding (RFC 3986): every byte but the unreserved ones
//   (A-Z a-z 0-9 - . _ ~) as %XX in upper-case hex;
// - constant-time comparison of secrets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace pemvo::base {

using Bytes = std::vector<uint8_t>;

enum class Base64Alphabet : uint8_t { standard, url_safe };

std::string base64_encode(const void* data, size_t size,
                          Base64Alphabet alphabet = Base64Alphabet::standard);
inline std::string base64_encode(std::string_view s,
                                 Base64Alphabet alphabet = Base64Alphabet::standard) {
  return base64_encode(s.data(), s.size(), alphabet);
}
inline std::string base64_encode(const Bytes& b,
                                 Base64Alphabet alphabet = Base64Alphabet::standard) {
  return base64_encode(b.data(), b.size(), alphabet);
}
Result<Bytes> base64_decode(std::string_view text,
                            Base64Alphabet alphabet = Base64Alphabet::standard);

// Appends the UTF-8 form of one Unicode scalar value.
void append_utf8(std::string& out, uint32_t cp);

// A hex digit's value (either case); -1 for any other character.
int hex_digit_value(char c);
std::string hex_encode(const void* data, size_t size);
inline std::string hex_encode(std::string_view s) { return hex_encode(s.data(), s.size()); }
inline std::string hex_encode(const Bytes& b) { return hex_encode(b.data(), b.size()); }
Result<Bytes> hex_decode(std::string_view text);
// Decodes exactly out_size bytes (2 * out_size digits) into out.
bool hex_decode_into(std::string_view text, uint8_t* out, size_t out_size);

std::string base32_encode(const void* data, size_t size);
inline std::string base32_encode(const Bytes& b) { return base32_encode(b.data(), b.size()); }
// `strict` is the form described above. `drop_tail` is the lenient reading
// of secrets people type: any number of symbols, and whatever bits are left
// over after the last whole byte (fewer than 8) are dropped unchecked.
enum class Base32Tail : uint8_t { strict, drop_tail };
Result<Bytes> base32_decode(std::string_view text, Base32Tail tail = Base32Tail::strict);

std::string percent_encode(std::string_view s);
// %XX in either case; a '%' without two hex digits is an error; '+' is a plus.
Result<std::string> percent_decode(std::string_view s);

// True when a and b are equal; the time taken depends only on the lengths.
bool constant_time_equal(const void* a, size_t a_size, const void* b, size_t b_size);
inline bool constant_time_equal(std::string_view a, std::string_view b) {
  return constant_time_equal(a.data(), a.size(), b.data(), b.size());
}

}  // namespace pemvo::base
