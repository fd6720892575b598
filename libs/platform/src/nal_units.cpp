/*
 * Lists the NAL unit types of an H.264 byte stream by scanning for start codes, and tells whether
 * one of them is an IDR slice.
 */
#include "platform/h264_encoder.h"

namespace pemvo::platform {

std::vector<uint8_t> nal_unit_types(std::span<const uint8_t> d) {
  std::vector<uint8_t> types;
  size_t i = 0;
  while (i + 3 < d.size()) {
    size_t start = 0;
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      start = 3;
    } else if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1) {
      start = 4;
    }
    if (start == 0) {
      ++i;
      continue;
    }
    i += start;
    // The low five bits hold the type: 0x65 gives 5.
    if (i < d.size()) types.push_back(d[i] & 0x1f);
  }
  return types;
}

bool contains_idr(std::span<const uint8_t> data) {
  for (uint8_t t : nal_unit_types(data)) {
    if (t == 5) return true;
  }
  return false;
}

}  // namespace pemvo::platform
