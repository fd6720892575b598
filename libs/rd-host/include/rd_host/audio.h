// System audio of a session: the default playback device captured in
// loopback, reduced to stereo, resampled to 48 kHz and encoded to 20 ms Opus
// frames on a thread of its own.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/thread.h"
#include "platform/audio_loopback.h"
#include "rd_proto/rd.h"

namespace pemvo::rd_host {

inline constexpr int kOpusRate = 48000;
inline constexpr int kOpusFrame = 960;  // samples per channel, 20 ms
inline constexpr int kOpusBitrate = 96000;

// Device samples to 32-bit floats (16-bit s → s × 2^-15).
std::vector<float> samples_to_float(platform::SampleFormat format, std::span<const uint8_t> bytes);

struct Resampler {
  std::vector<std::pair<float, float>> pending;
  double step = 1.0;  // device rate ÷ 48000
  unsigned channels = 2;
  double position = 0.0;
};
Resampler make_resampler(uint32_t device_rate, unsigned channels);
// Linear interpolation to 48 kHz stereo; the fraction carries to the next buffer.
std::vector<std::pair<float, float>> resample(Resampler& r, std::span<const float> buffer);

// Opus at 48 kHz stereo, audio application, 96,000 b/s.
class OpusFrameEncoder {
 public:
  static base::Result<std::unique_ptr<OpusFrameEncoder>> create();
  ~OpusFrameEncoder();
  // One frame of 1920 interleaved floats → one packet (at most 4096 bytes).
  base::Result<std::vector<uint8_t>> encode(std::span<const float> frame);

 private:
  explicit OpusFrameEncoder(void* enc) : enc_(enc) {}
  void* enc_;
};
// "<call> 失敗，錯誤碼 <code>（<libopus text>）"; codes outside −1…−7 become −8.
std::string opus_error_text(const char* call, int code);

// Where the audio thread puts its messages: `send` waits for room (used for
// the format announcement only), `try_send` drops when full. Both return
// false once the session is gone.
struct AudioSink {
  std::function<bool(rd_proto::Message)> send;
  std::function<bool(rd_proto::Message)> try_send;
};

using AudioOpener = std::function<base::Result<std::unique_ptr<platform::AudioLoopback>>()>;

// The whole capture until `stop` is cancelled; an error ends it early.
base::Status capture_audio(const AudioOpener& open, const AudioSink& sink, const base::CancelToken& stop);
// Starts a thread running capture_audio, owned by the result; on an error it
// logs "系統聲音擷取失敗" and sends the audio-off message.
base::OwnedThread spawn_audio_thread(AudioOpener open, AudioSink sink);

}  // namespace pemvo::rd_host
