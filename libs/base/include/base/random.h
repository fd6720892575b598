// Injectable randomness: the OS source in production, a seeded
// deterministic stream in tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "base/result.h"

namespace pemvo::base {

class Random {
 public:
  virtual ~Random() = default;
  virtual void fill(std::span<std::uint8_t> out) = 0;

  std::uint64_t next_u64();
  // Uniform in [0, bound), without modulo bias; 0 when bound is 0.
  std::uint64_t uniform(std::uint64_t bound);
  // `n` random bytes as lower-case hexadecimal (2n characters).
  std::string hex(std::size_t n);
};

// getrandom(2). Thread safe. A failing kernel source aborts the process:
// carrying on with predictable keys would be worse.
class OsRandom final : public Random {
 public:
  static OsRandom& instance();
  void fill(std::span<std::uint8_t> out) override;
};

// The same seed gives the same bytes. Thread safe. Never for keys.
class FakeRandom final : public Random {
 public:
  explicit FakeRandom(std::uint64_t seed = 1) : state_(seed) {}
  void fill(std::span<std::uint8_t> out) override;

 private:
  std::mutex mu_;
  std::uint64_t state_;
};

}  // namespace pemvo::base
