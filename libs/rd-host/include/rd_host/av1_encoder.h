// AV1 encoding of I420 pictures for the video stream: fastest preset, low
// latency, constant target bit rate, key frames at most 600 pictures apart
// and whenever one is asked for. Packet times are milliseconds since the
// encoder was created.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "platform/h264_encoder.h"

// The library's own handle types.
struct RaContext;
struct RaFrame;

namespace pemvo::rd_host {

// Worker threads for `logical` logical processors: at most 8, 2 when unknown (0).
uint32_t av1_thread_count(uint32_t logical);

class Av1Encoder {
 public:
  ~Av1Encoder();
  Av1Encoder(const Av1Encoder&) = delete;
  Av1Encoder& operator=(const Av1Encoder&) = delete;

  // "AV1 編碼器設定不對：{}" when the library rejects the configuration.
  // Packet times are read from `clock`.
  static base::Result<std::unique_ptr<Av1Encoder>> open(uint32_t width, uint32_t height, uint32_t kbps,
                                                        const base::Clock& clock = base::SystemClock::instance());

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  uint32_t threads() const { return threads_; }

  // Submits a new picture (planes of width × height and (width/2) × (height/2)
  // bytes) and collects what comes out.
  base::Result<std::vector<platform::EncodedPacket>> encode(std::span<const uint8_t> y,
                                                            std::span<const uint8_t> u,
                                                            std::span<const uint8_t> v,
                                                            bool force_key_frame);
  // The encoder holds pictures back before their packets come out. While it
  // does, the caller submits the last picture again (without a key-frame
  // request) to push them out.
  bool output_lags() const;
  base::Result<std::vector<platform::EncodedPacket>> resubmit_last();

 private:
  Av1Encoder() = default;
  base::Result<void> send(::RaFrame* frame);
  base::Result<std::vector<platform::EncodedPacket>> receive();

  ::RaContext* ctx_ = nullptr;
  ::RaFrame* last_frame_ = nullptr;
  std::optional<uint64_t> last_output_frame_;
  const base::Clock* clock_ = nullptr;
  std::chrono::steady_clock::time_point started_;
  uint32_t width_ = 0, height_ = 0, threads_ = 0;
  uint64_t frames_sent_ = 0;
  uint64_t last_sent_number_ = 0;
};

}  // namespace pemvo::rd_host
