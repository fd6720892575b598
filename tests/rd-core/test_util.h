/*
 * Turns byte containers into lower-case hex and vectors into fixed-size arrays for the tests.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "test_support/hex_text.h"

namespace pemvo::rd_core::testing {

using test_support::unhex;  // spaces between bytes are allowed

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

// Extra bytes are dropped and missing ones stay zero, so a wrong length goes unreported.
template <typename A>
A to_array(const std::vector<uint8_t>& v) {
  A a{};
  for (size_t i = 0; i < a.size() && i < v.size(); ++i) a[i] = v[i];
  return a;
}

}  // namespace pemvo::rd_core::testing
