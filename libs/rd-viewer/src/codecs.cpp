/*
 * Picks the WebCodecs codec string for an encoded frame from its codec number and, for VP9, AV1
 * and H.264, from header bits of the frame itself. webcodecs_codec_string chooses the reader, and
 * a frame without the wanted header gets a fixed string for its codec, so the caller has a string
 * to use for any input. The readers check their indexes against the span's length and keep no
 * state between frames.
 */
#include "rd_viewer/codecs.h"

#include <fmt/format.h>

namespace pemvo::rd_viewer {

namespace {

std::string vp9_string(std::span<const uint8_t> frame) {
  // Uncompressed header: frame marker (2 bits, value 2), profile low bit,
  // profile high bit.
  if (!frame.empty() && (frame[0] & 0xC0) == 0x80) {
    // Bit 5 is the low bit and bit 4 the high one: 0xA0 gives profile 1, 0x80 gives 0.
    const int profile = ((frame[0] >> 5) & 1) | (((frame[0] >> 4) & 1) << 1);
    if (profile == 1) return "vp09.01.10.08.03";
  }
  return "vp09.00.10.08";
}

std::string h264_string(std::span<const uint8_t> frame) {
  const size_t n = frame.size();
  size_t i = 0;
  while (i + 3 < n) {
    // A four-byte start code matches one step later: 00 00 00 01 67 64 00 1F matches at i = 1 and
    // gives avc1.64001F.
    if (frame[i] == 0 && frame[i + 1] == 0 && frame[i + 2] == 1) {
      if (i + 6 < n && (frame[i + 3] & 0x1F) == 7) {
        // Sequence parameter set: profile, constraint flags, level.
        return fmt::format("avc1.{:02X}{:02X}{:02X}", frame[i + 4], frame[i + 5], frame[i + 6]);
      }
      i += 3;
    } else {
      i += 1;
    }
  }
  return "avc1.640033";
}

}  // namespace

std::optional<uint8_t> av1_seq_profile(std::span<const uint8_t> data) {
  constexpr unsigned kSequenceHeader = 1;
  const size_t n = data.size();
  size_t pos = 0;
  while (pos < n) {
    const uint8_t h = data[pos];
    const unsigned type = (h >> 3) & 0x0F;
    const bool extension = (h >> 2) & 1;
    const bool has_size = (h >> 1) & 1;
    size_t p = pos + 1 + (extension ? 1 : 0);
    if (!has_size) {
      // Without a size field the OBU runs to the end and cannot be skipped.
      if (type == kSequenceHeader && p < n) return static_cast<uint8_t>(data[p] >> 5);
      return std::nullopt;
    }
    uint64_t size = 0;
    size_t count = 0;
    for (;;) {
      if (p + count >= n || count >= 8) return std::nullopt;
      const uint8_t b = data[p + count];
      // Seven bits a byte, lowest first: 0x83 0x01 is 3 + (1 << 7) = 131.
      size |= uint64_t{b & 0x7Fu} << (7 * count);
      ++count;
      if ((b & 0x80) == 0) break;
      if (count == 8) return std::nullopt;
    }
    const size_t payload = p + count;
    if (type == kSequenceHeader) {
      if (payload < n) return static_cast<uint8_t>(data[payload] >> 5);
      return std::nullopt;
    }
    // Comparing with what is left avoids adding a huge size to payload, which could wrap.
    if (size > n - payload) return std::nullopt;  // runs past the end
    pos = payload + static_cast<size_t>(size);
  }
  return std::nullopt;
}

std::string webcodecs_codec_string(uint8_t codec, std::span<const uint8_t> frame) {
  switch (codec) {
    case 1:
      return vp9_string(frame);
    case 2:
      return "vp8";
    case 3:
      return av1_seq_profile(frame) == 1 ? "av01.1.08M.08.0.000" : "av01.0.08M.08";
    case 4:
      return h264_string(frame);
    case 5:
    default:
      return "hvc1.1.6.L93.B0";
  }
}

}  // namespace pemvo::rd_viewer
