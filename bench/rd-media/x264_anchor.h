// The H.264 bench's libx264 anchor, apart from the bench itself: x264.h and
// openh264's headers declare the same names.
#pragma once

#include <cstdint>
#include <vector>

namespace pemvo::bench {

struct X264Rate {
  double fps = 0;   // 0: libx264 refused the set-up
  double kbps = 0;
};

// libx264 set up as `ffmpeg -c:v libx264 -preset ultrafast -tune zerolatency
// -b:v <kbps>k -threads 1` sets it up, fed `i420` pictures (the three planes
// back to back) from memory; timed around its encode calls alone.
X264Rate x264_encode_rate(const std::vector<std::vector<uint8_t>>& i420, uint32_t w, uint32_t h, uint32_t fps,
                          uint32_t kbps);

}  // namespace pemvo::bench
