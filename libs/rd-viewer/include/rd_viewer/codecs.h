// The codec string a page's video decoder is configured with, read from a
// key frame's own headers. Pure functions over the frame's bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace pemvo::rd_viewer {

// Codec ids as in ScreenFrame: 1 VP9, 2 VP8, 3 AV1, 4 H.264, 5 H.265.
std::string webcodecs_codec_string(uint8_t codec, std::span<const uint8_t> frame);

// The sequence profile (0..7) of the first AV1 sequence header OBU of a
// temporal unit, or nothing.
std::optional<uint8_t> av1_seq_profile(std::span<const uint8_t> data);

}  // namespace pemvo::rd_viewer
