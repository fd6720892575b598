// Test pictures and the file plumbing to check our encoders with real decoders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "base/result.h"

namespace pemvo::test_support {

struct YuvPicture {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> y, u, v;  // I420 planes
  std::vector<uint8_t> nv12() const;
  std::vector<uint8_t> i420() const;  // the three planes back to back
};

// Picture `n` of a desktop-like sequence: light background, flat windows
// with text-like stripes, and a box that moves a few pixels per picture.
YuvPicture synthetic_desktop(uint32_t width, uint32_t height, uint32_t n);

// Peak signal-to-noise ratio in dB over equally long byte strings.
double psnr(std::span<const uint8_t> a, std::span<const uint8_t> b);

struct IvfFrame {
  std::span<const uint8_t> data;
  int64_t pts = 0;
};
base::Result<void> write_ivf(const std::filesystem::path& path, uint32_t width, uint32_t height,
                             const std::vector<IvfFrame>& frames);

// Decodes `path` with ffmpeg into I420 pictures of the given size.
base::Result<std::vector<std::vector<uint8_t>>> ffmpeg_decode_i420(
    const std::filesystem::path& path, uint32_t width, uint32_t height);

}  // namespace pemvo::test_support
