// Sliding window of received counters (RFC 6479 bitmap): a counter is taken
// once, and only while it is within the window of the highest one seen.
#pragma once

#include <array>
#include <cstdint>

namespace pemvo::wg {

class ReplayWindow {
 public:
  static constexpr std::size_t kBlocks = 64;
  // One block is always being rotated in, so the usable width is one less.
  static constexpr std::uint64_t kWindow = (kBlocks - 1) * 64;

  enum class Verdict { Fresh, TooOld, Seen };

  Verdict check(std::uint64_t c) const {
    if (c > last_) return Verdict::Fresh;
    if (last_ - c >= kWindow) return Verdict::TooOld;
    return (bits_[(c / 64) % kBlocks] >> (c % 64)) & 1 ? Verdict::Seen : Verdict::Fresh;
  }

  void mark(std::uint64_t c) {
    if (c > last_) {
      const std::uint64_t cur = last_ / 64, next = c / 64;
      const std::uint64_t diff = next - cur < kBlocks ? next - cur : kBlocks;
      for (std::uint64_t i = 1; i <= diff; ++i) bits_[(cur + i) % kBlocks] = 0;
      last_ = c;
    }
    bits_[(c / 64) % kBlocks] |= std::uint64_t{1} << (c % 64);
  }

 private:
  std::uint64_t last_ = 0;
  std::array<std::uint64_t, kBlocks> bits_{};
};

}  // namespace pemvo::wg
