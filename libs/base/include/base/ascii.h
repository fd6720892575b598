// ASCII letter case in protocol texts (names, header names, hex digits):
// only A-Z and a-z change or compare alike; every other byte, UTF-8 ones
// included, stays as it is. The C library's versions follow the locale.
#pragma once

#include <string>
#include <string_view>

namespace pemvo::base {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

constexpr bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace pemvo::base
