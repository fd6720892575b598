#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pemvo::rd_core::testing {

inline std::vector<uint8_t> unhex(std::string_view text) {
  std::vector<uint8_t> out;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  int hi = -1;
  for (char c : text) {
    int v = nib(c);
    if (v < 0) continue;  // spaces between bytes are allowed
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

template <typename C>
std::string hex(const C& bytes) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

template <typename A>
A to_array(const std::vector<uint8_t>& v) {
  A a{};
  for (size_t i = 0; i < a.size() && i < v.size(); ++i) a[i] = v[i];
  return a;
}

}  // namespace pemvo::rd_core::testing
