// The host's video pipeline: one "rd-video" thread per captured display
// captures, converts and encodes pictures and hands the packets to the
// session through a bounded queue. The session steers the threads through
// shared `VideoSettings` and two flags per stream.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/clock.h"
#include "base/result.h"
#include "base/thread.h"
#include "platform/h264_encoder.h"
#include "platform/screen_capture.h"

namespace pemvo::base {
template <typename T>
class ThreadSender;
}  // namespace pemvo::base

namespace pemvo::rd_host {

class Av1Encoder;
class SharedCaptures;
using platform::EncodedPacket;

enum class VideoCodec : uint8_t { H264 = 0, Av1 = 1 };
std::string_view codec_name(VideoCodec codec);  // "H264" / "Av1"

// Shared between a session and its video threads; each field is read and
// written on its own.
struct VideoSettings {
  explicit VideoSettings(VideoCodec codec) : fps(codec == VideoCodec::Av1 ? 15 : 30) {}
  std::atomic<uint32_t> fps;
  std::atomic<uint32_t> quality{100};  // percent
  std::atomic<uint32_t> share{100};    // percent of the link for one stream
  std::atomic<uint32_t> counter{0};    // bumped when quality or share changes

  // Exchange; bumps `counter` only when the value changed. Returns the old value.
  uint32_t set_quality(uint32_t value);
  uint32_t set_share(uint32_t value);
  // A new frame rate changes the pacing only; no encoder rebuild.
  void set_fps(uint32_t value) { fps.store(value); }
};

// Share for n streams: 100 below 2, else 120 / n but at least 25.
uint32_t quality_share_for(size_t streams);
// Stores quality_share_for(streams); returns the previous share.
uint32_t set_quality_share(VideoSettings& settings, size_t streams);

// The controller's picture-quality options: `custom_image_quality` ≥ 1 gives
// ((v >> 8) & 0xFFF) × 3 (none when that is 0); otherwise image_quality
// 2, 3, 4 give 60, 100, 200. The value before clamping (for the log).
std::optional<uint32_t> requested_quality(int32_t image_quality, int32_t custom_image_quality);
// Stores clamp(q, 20, 400) into the quality.
void apply_quality(VideoSettings& settings, uint32_t requested);
// custom_fps > 0 stores min(custom_fps, 60); returns whether it stored.
bool apply_custom_fps(VideoSettings& settings, int32_t custom_fps);

// Pacing period: 1000 ms below 2 fps, else 1000 / fps whole milliseconds.
uint32_t frame_period_ms(uint32_t fps);
// The earliest time for the capture after one taken at `taken`, the last
// one having been due at `due`: a period after `due`, so that late wake-ups
// and slow encodes do not lower the rate, but never sooner than half a
// period after `taken`.
std::chrono::steady_clock::time_point next_capture_due(std::chrono::steady_clock::time_point due,
                                                       std::chrono::steady_clock::time_point taken,
                                                       std::chrono::milliseconds period);

uint32_t width_limit(VideoCodec codec);  // 2560 for H.264, 1280 for AV1
struct EncodedSize {
  uint32_t width = 0, height = 0, scale = 1;
};
// Halved when wider than the codec's limit, then rounded down to even.
EncodedSize encoded_size(uint64_t width, uint64_t height, VideoCodec codec);

// Bit rates in kbit/s, within [300, 30000].
uint32_t h264_kbps(uint32_t width, uint32_t height, uint32_t quality, uint32_t share);
uint32_t av1_kbps(uint32_t quality, uint32_t share);

// Sample hash of a full-copy picture: the first three bytes of every 256.
uint64_t frame_sample_hash(std::span<const uint8_t> data);

// A display as reported to the controller.
struct CaptureDisplay {
  std::string name;
  uint64_t width = 0, height = 0;  // encoded size
  uint64_t scale = 1;
  int32_t x = 0, y = 0;
  bool primary = false;
  bool operator==(const CaptureDisplay&) const = default;
};
std::vector<CaptureDisplay> displays_from_monitors(const std::vector<platform::MonitorInfo>& m,
                                                   VideoCodec codec);
// Empty when the monitors cannot be listed.
std::vector<CaptureDisplay> list_displays(const platform::ScreenSource& source, VideoCodec codec);
// Position, size and name compared; scale and primary are not.
bool same_displays(const std::vector<CaptureDisplay>& a, const std::vector<CaptureDisplay>& b);

// Where a video thread hands its packets: waits while the receiver is full;
// false once the receiver is gone or `stop` is cancelled.
using VideoSink = std::function<bool(EncodedPacket, const base::CancelToken& stop)>;
// A sink into a thread bridge.
VideoSink video_sink_into(base::ThreadSender<EncodedPacket> bridge);

// The stop and key-frame flags of one stream.
struct StreamFlags {
  std::atomic<bool> refresh{true};
  std::atomic<bool> stop{false};
};

// What the loop builds its capturers and encoders from; tests swap parts.
struct VideoBackends {
  std::function<base::Result<std::vector<platform::MonitorInfo>>()> list_monitors;
  std::function<base::Result<std::unique_ptr<platform::ScreenCapturer>>(uint32_t)> open_change;
  std::function<std::unique_ptr<platform::ScreenCapturer>(uint32_t)> open_full_copy;
  std::function<base::Result<std::unique_ptr<platform::H264Encoder>>(uint32_t, uint32_t, uint32_t,
                                                                     uint32_t)>
      open_h264;
  std::function<base::Result<std::unique_ptr<Av1Encoder>>(uint32_t, uint32_t, uint32_t)> open_av1;
  // Empty: waits on the stream's stop token.
  std::function<void(std::chrono::steady_clock::duration)> sleep;
  // Paces the loop and stamps AV1 packets.
  const base::Clock* clock = &base::SystemClock::instance();
};
// The real capture and encoders of `source`. Change-reporting capturers are
// views of `shared` (a registry of its own when none is given), so streams
// built from the same registry share one capture per display.
VideoBackends default_video_backends(const platform::ScreenSource& source,
                                     std::shared_ptr<SharedCaptures> shared = nullptr);
// A registry of shared captures of `source`.
std::shared_ptr<SharedCaptures> shared_captures(const platform::ScreenSource& source);

// The change-reporting capturer when it can be opened, else the full-copy
// one; only a failing change-reporting open is logged.
std::unique_ptr<platform::ScreenCapturer> open_capturer(const VideoBackends& backends,
                                                        uint32_t index);

struct VideoStream {
  uint32_t display = 0;
  VideoCodec codec = VideoCodec::H264;
  VideoSink sink;
  std::shared_ptr<StreamFlags> flags;
  std::shared_ptr<VideoSettings> settings;
  VideoBackends backends;
};

// Runs until the stop flag is seen, `stop` is cancelled or the sink refuses
// (success) or an encoder fails (error).
base::Result<void> video_loop(const VideoStream& stream, const base::CancelToken& stop = base::CancelToken());

// Starts a thread named "rd-video" running video_loop, owned by the result;
// it logs "畫面擷取／編碼停了" when the loop ends with an error, and drops
// its sink when it ends. Fails when no thread can be made.
base::Result<base::OwnedThread> spawn_video_thread(VideoStream stream);

}  // namespace pemvo::rd_host
