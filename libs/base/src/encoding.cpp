/*
 * Converts bytes to and from base64, base32, hex and percent escapes, and also writes UTF-8 and
 * compares buffers. The base64 and base32 decoders look symbols up in tables built at compile
 * time, then collect bits in an accumulator and emit a byte whenever 8 are present. Malformed text
 * comes back as an error, mostly with the offset of the offending symbol, except in
 * hex_decode_into, which only reports false.
 */
#include "base/encoding.h"

#include <array>

#include <fmt/format.h>

namespace pemvo::base {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kB32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr char kHexLower[] = "0123456789abcdef";

using Table = std::array<int8_t, 256>;

// Bytes outside the alphabet map to -1, which the decoders treat as invalid. With fold_case, a
// lowercase letter gets the value of its uppercase form, 32 positions earlier in ASCII.
constexpr Table make_table(const char* alphabet, int n, bool fold_case) {
  Table t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(alphabet[i]);
    t[c] = static_cast<int8_t>(i);
    if (fold_case && c >= 'A' && c <= 'Z') t[c + 32] = static_cast<int8_t>(i);
  }
  return t;
}

constexpr Table kStdTable = make_table(kStd, 64, false);
constexpr Table kUrlTable = make_table(kUrl, 64, false);
constexpr Table kB32Table = make_table(kB32, 32, true);

// Printable characters are quoted as they are; spaces, control bytes and bytes from 0x7F up are
// shown in hex, so the message stays readable.
std::string symbol_error(std::string_view what, char c, size_t offset) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x21 && u < 0x7F) return fmt::format("invalid {} symbol '{}' at offset {}", what, c, offset);
  return fmt::format("invalid {} byte 0x{:02x} at offset {}", what, u, offset);
}

}  // namespace

// Three bytes form a 24-bit value that is cut into four 6-bit indexes. A single last byte 0x4D
// becomes 0x4D0000, giving indexes 19 and 16, so the output is "TQ==". Both alphabets are padded.
std::string base64_encode(const void* data, size_t size, Base64Alphabet alphabet) {
  const char* a = alphabet == Base64Alphabet::standard ? kStd : kUrl;
  const auto* p = static_cast<const uint8_t*>(data);
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out.push_back(a[v >> 18]);
    out.push_back(a[(v >> 12) & 63]);
    out.push_back(a[(v >> 6) & 63]);
    out.push_back(a[v & 63]);
  }
  if (size - i == 1) {
    uint32_t v = uint32_t{p[i]} << 16;
    out.push_back(a[v >> 18]);
    out.push_back(a[(v >> 12) & 63]);
    out += "==";
  } else if (size - i == 2) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    out.push_back(a[v >> 18]);
    out.push_back(a[(v >> 12) & 63]);
    out.push_back(a[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

Result<Bytes> base64_decode(std::string_view text, Base64Alphabet alphabet) {
  const Table& t = alphabet == Base64Alphabet::standard ? kStdTable : kUrlTable;
  // Padding is required for both alphabets; empty text passes and decodes to no bytes.
  if (text.size() % 4 != 0) {
    return Error(fmt::format("invalid base64 length {} (not a multiple of 4)", text.size()));
  }
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') {
    // The length is a nonzero multiple of 4 here, so the second last character exists.
    pad = text[text.size() - 2] == '=' ? 2 : 1;
  }
  // At most two '=' are taken off. Any other stays in the body and fails the table lookup: "A==="
  // is refused at offset 1.
  const size_t body = text.size() - pad;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < body; ++i) {
    int v = t[static_cast<unsigned char>(text[i])];
    if (v < 0) return Error(symbol_error("base64", text[i], i));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      // Keeps just the bits not yet written. For "TQ==" the accumulator reaches 1232, emits 77 and
      // keeps 0; "TR==" would keep 1 and be refused below.
      acc &= (1u << bits) - 1;
    }
  }
  // What is left must be the zero bits that pad the last byte.
  if (acc != 0) return Error(fmt::format("invalid base64 last symbol at offset {}", body - 1));
  return out;
}

// The lead byte holds the top bits and each following byte carries 6 more. 0x20AC takes the
// three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hex_encode(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  std::string out(size * 2, '\0');
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = kHexLower[p[i] >> 4];
    out[2 * i + 1] = kHexLower[p[i] & 15];
  }
  return out;
}

// The text must be exactly twice out_size long. On a bad digit, the bytes before it have already
// been written to out.
bool hex_decode_into(std::string_view text, uint8_t* out, size_t out_size) {
  if (text.size() != out_size * 2) return false;
  for (size_t i = 0; i < out_size; ++i) {
    int hi = hex_digit_value(text[2 * i]);
    int lo = hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>((hi << 4) | lo);
  }
  return true;
}

Result<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return Error(fmt::format("odd hex length {}", text.size()));
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < text.size(); ++i) {
    if (hex_digit_value(text[i]) < 0) return Error(symbol_error("hex", text[i], i));
  }
  // The result can be ignored: the length and every digit were checked above, where the offset of
  // a bad digit was still known.
  hex_decode_into(text, out.data(), out.size());
  return out;
}

// Writes no '=' padding. The last symbol is filled with zero bits on the right: 0x66 splits into
// 01100 and 110, which becomes 11000, so the output is "MY".
std::string base32_encode(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  std::string out;
  out.reserve((size * 8 + 4) / 5);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < size; ++i) {
    acc = (acc << 8) | p[i];
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kB32[(acc >> bits) & 31]);
    }
    acc &= (1u << bits) - 1;
  }
  if (bits > 0) out.push_back(kB32[(acc << (5 - bits)) & 31]);
  return out;
}

// Padding may be left out, but if present it must complete a group of 8, as in "MY======". Without
// the strict tail, odd group sizes and nonzero leftover bits are accepted and the leftover bits
// are dropped.
Result<Bytes> base32_decode(std::string_view text, Base32Tail tail) {
  const bool strict = tail == Base32Tail::strict;
  size_t body = text.size();
  while (body > 0 && text[body - 1] == '=') --body;
  if (body != text.size() && text.size() % 8 != 0) {
    return Error(fmt::format("invalid base32 padding (length {})", text.size()));
  }
  // Symbols in a final group: 2, 4, 5, 7 or 8 (8 only as a full group).
  const size_t rem = body % 8;
  // 1, 3 or 6 symbols hold 5, 15 or 30 bits, which leaves at least one whole symbol that adds
  // nothing to a byte.
  if (strict && (rem == 1 || rem == 3 || rem == 6)) {
    return Error(fmt::format("invalid base32 length {}", body));
  }
  // The outer modulo makes a full last group require zero padding rather than 8.
  if (body != text.size() && text.size() - body != (8 - rem) % 8) {
    return Error(fmt::format("invalid base32 padding (length {})", text.size()));
  }
  Bytes out;
  out.reserve(body * 5 / 8);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < body; ++i) {
    int v = kB32Table[static_cast<unsigned char>(text[i])];
    if (v < 0) return Error(symbol_error("base32", text[i], i));
    acc = (acc << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  if (strict && acc != 0) {
    return Error(fmt::format("invalid base32 last symbol at offset {}", body - 1));
  }
  return out;
}

// Works on bytes, so a multibyte UTF-8 character becomes several escapes. A slash is escaped too,
// and a space becomes %20.
std::string percent_encode(std::string_view s) {
  static constexpr char kHexUpper[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHexUpper[c >> 4]);
      out.push_back(kHexUpper[c & 15]);
    }
  }
  return out;
}

Result<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // An escape cut off by the end of the text counts as a bad digit, so nothing is read past the
    // end. A '+' is left unchanged.
    int hi = i + 1 < s.size() ? hex_digit_value(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? hex_digit_value(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return Error(fmt::format("invalid percent escape at offset {}", i));
    out.push_back(static_cast<char>((hi << 4) | lo));
    i += 2;
  }
  return out;
}

// The running time depends on the length, not on where the contents differ: differences are
// gathered without an early exit, and the volatile reads keep the compiler from skipping any.
bool constant_time_equal(const void* a, size_t a_size, const void* b, size_t b_size) {
  if (a_size != b_size) return false;
  const auto* x = static_cast<const volatile uint8_t*>(a);
  const auto* y = static_cast<const volatile uint8_t*>(b);
  uint8_t diff = 0;
  for (size_t i = 0; i < a_size; ++i) diff |= static_cast<uint8_t>(x[i] ^ y[i]);
  return diff == 0;
}

}  // namespace pemvo::base
