#pragma once

#include <cstdint>

namespace pemvo::wg {

// One step of the multiplicative hash the flow table and the router's
// address lookups key on.
inline std::uint64_t hash_mix(std::uint64_t h, std::uint64_t w) {
  h ^= w;
  h *= 0x9E3779B97F4A7C15ull;
  return h ^ (h >> 29);
}

}  // namespace pemvo::wg
