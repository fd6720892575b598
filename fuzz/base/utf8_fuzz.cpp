// The UTF-8 decoder against the encoder: at every offset, a character the
// decoder takes must be a scalar value whose encoding is exactly the bytes
// taken; where it refuses, no scalar value may be encoded by the bytes there.
// The validator must agree with a walk of the decoder, and the lossy copy
// must be valid and equal to the input exactly when the input is valid.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/unicode.h"

using namespace pemvo::base;

namespace {

// Some scalar value whose encoding starts `s`, decoded by plain bit
// arithmetic (lengths from the lead byte alone, nothing checked but the
// round trip).
bool some_scalar_starts(std::string_view s) {
  const auto b0 = static_cast<uint8_t>(s[0]);
  const size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
  if (len == 0 || len > s.size()) return false;
  uint32_t cp = len == 1 ? b0 : b0 & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<uint8_t>(s[k]) & 0x3F);
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  std::string again;
  append_utf8(again, cp);
  return again == s.substr(0, len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  bool walk_valid = true;
  for (size_t i = 0; i < size; ++i) {
    const auto d = decode_utf8(text, i);
    if (!d) {
      if (some_scalar_starts(text.substr(i))) std::abort();
      continue;
    }
    if (d->length < 1 || d->length > 4 || i + d->length > size) std::abort();
    if (d->scalar > 0x10FFFF || (d->scalar >= 0xD800 && d->scalar <= 0xDFFF)) std::abort();
    std::string again;
    append_utf8(again, d->scalar);
    if (again != text.substr(i, d->length)) std::abort();
  }
  for (size_t i = 0; i < size;) {
    const auto d = decode_utf8(text, i);
    if (!d) {
      walk_valid = false;
      break;
    }
    i += d->length;
  }
  if (is_valid_utf8(text) != walk_valid) std::abort();
  const std::string lossy = to_valid_utf8(text);
  if (!is_valid_utf8(lossy) || (lossy == text) != walk_valid) std::abort();
  return 0;
}
