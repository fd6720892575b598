// H.264 encoding of NV12 pictures into Annex B packets, tuned for low
// latency in real time: constant bit rate, Baseline profile, no
// dropped pictures (one picture in gives its packets at once), a key frame
// every fps × 60 pictures and whenever one is asked for. Every key frame
// carries its parameter sets.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/result.h"

namespace pemvo::platform {

// One unit of encoded video.
struct EncodedPacket {
  std::vector<uint8_t> data;  // H.264: Annex B byte stream; AV1: one packet
  int64_t pts = 0;            // milliseconds
  bool key = false;           // starts a key frame
  bool av1 = false;
};

class H264Encoder {
 public:
  virtual ~H264Encoder() = default;
  virtual uint32_t width() const = 0;
  virtual uint32_t height() const = 0;
  // `nv12` must be width × height × 3 / 2 bytes ("NV12 大小不對" otherwise).
  // Picture n gets pts n × (10,000,000 / fps) / 10,000 ms.
  virtual base::Result<std::vector<EncodedPacket>> encode(std::span<const uint8_t> nv12,
                                                          bool force_key_frame) = 0;
};

// "這台沒有 H.264 編碼器" when no encoder exists on this machine; another
// error when it refuses these settings.
base::Result<std::unique_ptr<H264Encoder>> h264_open(uint32_t width, uint32_t height, uint32_t fps,
                                                     uint32_t kbps);

// The NAL unit types after each start code (00 00 01 or 00 00 00 01); a
// start code in the last three bytes is not looked at.
std::vector<uint8_t> nal_unit_types(std::span<const uint8_t> data);
// Holds an IDR slice (type 5).
bool contains_idr(std::span<const uint8_t> data);

}  // namespace pemvo::platform
