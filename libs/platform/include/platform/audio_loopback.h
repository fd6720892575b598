// What the computer plays, captured from the default playback device in its
// own format.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"

namespace pemvo::platform {

enum class SampleFormat { I16, F32 };

struct AudioDeviceFormat {
  uint32_t rate = 0;
  uint32_t channels = 0;
  SampleFormat sample = SampleFormat::I16;
};

class AudioLoopback {
 public:
  virtual ~AudioLoopback() = default;  // stops the capture
  virtual const AudioDeviceFormat& format() const = 0;
  // Starts the capture thread; each buffer of interleaved samples in the
  // device format (bytes, native endianness) goes to `on_buffer`, device
  // failures to `on_error`. Both run on the capture thread and must not block.
  virtual base::Status start(std::function<void(std::span<const uint8_t>)> on_buffer,
                             std::function<void(const std::string&)> on_error) = 0;
};

// The monitor of the default sink of the sound server `server` (empty: the
// user's default server). Sample formats other than 16-bit integers and
// 32-bit floats give "不支援的系統聲音樣本格式".
base::Result<std::unique_ptr<AudioLoopback>> open_sound_loopback(const std::string& server);

}  // namespace pemvo::platform
