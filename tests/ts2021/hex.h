/*
 * Converts between hex text and bytes for the tests, reporting malformed hex as a test failure at
 * the point of decoding.
 */
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace pemvo::ts2021::test {

inline std::vector<std::uint8_t> unhex(std::string_view s) {
  // The failure is not fatal: the test carries on with an empty vector.
  auto r = base::hex_decode(s);
  EXPECT_TRUE(r.ok()) << s;
  return r.ok() ? std::vector<std::uint8_t>(r->begin(), r->end()) : std::vector<std::uint8_t>{};
}

template <std::size_t N = 32>
std::array<std::uint8_t, N> unhex_array(std::string_view s) {
  std::array<std::uint8_t, N> a{};
  EXPECT_TRUE(base::hex_decode_into(s, a.data(), a.size())) << s;
  return a;
}

template <typename C>
std::string hex(const C& c) {
  return base::hex_encode(c.data(), c.size());
}

}  // namespace pemvo::ts2021::test
