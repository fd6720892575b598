// The pure rules of the video pipeline: settings, sizes, bit rates, hashes,
// and display records.
#include <algorithm>

#include "rd_host/video.h"

namespace pemvo::rd_host {

std::string_view codec_name(VideoCodec codec) { return codec == VideoCodec::Av1 ? "Av1" : "H264"; }

// The exchange hands back the value it replaced, so the counter rises only on a real change;
// setting the same quality again leaves it alone.
uint32_t VideoSettings::set_quality(uint32_t value) {
  const uint32_t old = quality.exchange(value);
  if (old != value) counter.fetch_add(1);
  return old;
}

uint32_t VideoSettings::set_share(uint32_t value) {
  const uint32_t old = share.exchange(value);
  if (old != value) counter.fetch_add(1);
  return old;
}

// A lone stream gets 100 percent. Otherwise 120 is divided among them: 2 streams get 60 each, 3
// get 40, and 5 would get 24 but are raised to the floor of 25.
uint32_t quality_share_for(size_t streams) {
  if (streams < 2) return 100;
  return std::max<uint32_t>(static_cast<uint32_t>(120 / streams), 25);
}

uint32_t set_quality_share(VideoSettings& settings, size_t streams) {
  return settings.set_share(quality_share_for(streams));
}

// A positive custom value takes precedence: bits 8 to 19 times 3, so 0x3200 gives 50 * 3 = 150. If
// those bits are zero the result is empty, without falling back to image_quality.
std::optional<uint32_t> requested_quality(int32_t image_quality, int32_t custom_image_quality) {
  if (custom_image_quality >= 1) {
    const uint32_t q = ((static_cast<uint32_t>(custom_image_quality) >> 8) & 0xFFF) * 3;
    if (q == 0) return std::nullopt;
    return q;
  }
  switch (image_quality) {
    case 2: return 60;
    case 3: return 100;
    case 4: return 200;
    default: return std::nullopt;
  }
}

void apply_quality(VideoSettings& settings, uint32_t requested) {
  settings.set_quality(std::clamp<uint32_t>(requested, 20, 400));
}

bool apply_custom_fps(VideoSettings& settings, int32_t custom_fps) {
  if (custom_fps <= 0) return false;
  settings.set_fps(std::min<uint32_t>(static_cast<uint32_t>(custom_fps), 60));
  return true;
}

// Rates 0 and 1 share the one-second period, which also avoids dividing by zero. The division
// truncates, so 60 fps gives 16 ms.
uint32_t frame_period_ms(uint32_t fps) { return fps < 2 ? 1000 : 1000 / fps; }

std::chrono::steady_clock::time_point next_capture_due(std::chrono::steady_clock::time_point due,
                                                       std::chrono::steady_clock::time_point taken,
                                                       std::chrono::milliseconds period) {
  // The first term keeps a steady cadence; the second stops a burst of catch-up captures after a
  // late one. With a 33 ms period, due 0 and taken 100, the next is due at 116, not 33.
  return std::max(due + period, taken + period / 2);
}

uint32_t width_limit(VideoCodec codec) { return codec == VideoCodec::Av1 ? 1280 : 2560; }

EncodedSize encoded_size(uint64_t width, uint64_t height, VideoCodec codec) {
  const bool halve = width > width_limit(codec);
  const int shift = halve ? 1 : 0;
  EncodedSize s;
  // Clearing the low bit after the shift keeps both sides even: 1367 becomes 1366.
  s.width = static_cast<uint32_t>((width >> shift) & ~uint64_t{1});
  s.height = static_cast<uint32_t>((height >> shift) & ~uint64_t{1});
  s.scale = halve ? 2 : 1;
  return s;
}

uint32_t h264_kbps(uint32_t width, uint32_t height, uint32_t quality, uint32_t share) {
  // Widening before the multiplication keeps the pixel product from overflowing 32 bits. For
  // 1920x1080 the base is 6098; quality 100 and share 60 then give 3658.
  const uint64_t base = std::clamp<uint64_t>(uint64_t{width} * height / 340, 2000, 12000);
  const uint64_t rate = base * quality * share / 10000;
  return static_cast<uint32_t>(std::clamp<uint64_t>(rate, 300, 30000));
}

uint32_t av1_kbps(uint32_t quality, uint32_t share) {
  const uint64_t rate = uint64_t{quality} * share * 2500 / 10000;
  return static_cast<uint32_t>(std::clamp<uint64_t>(rate, 300, 30000));
}

// Samples three bytes from the start of each 256-byte chunk, so a change elsewhere goes unnoticed
// and equal hashes don't prove equal frames.
uint64_t frame_sample_hash(std::span<const uint8_t> data) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (size_t off = 0; off < data.size(); off += 256) {
    // Pixels are 4 bytes, so every chunk has at least three.
    if (data.size() - off < 3) break;
    const uint64_t v = uint64_t{data[off]} | uint64_t{data[off + 1]} << 8 |
                       uint64_t{data[off + 2]} << 16;
    hash ^= v;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

std::vector<CaptureDisplay> displays_from_monitors(const std::vector<platform::MonitorInfo>& m,
                                                   VideoCodec codec) {
  std::vector<CaptureDisplay> out;
  for (const auto& mon : m) {
    if (mon.width == 0 || mon.height == 0) continue;
    const EncodedSize s = encoded_size(mon.width, mon.height, codec);
    // Width and height are the encoded size, while x and y stay as the monitor reported them.
    out.push_back(CaptureDisplay{mon.name, s.width, s.height, s.scale, mon.x, mon.y, mon.primary});
  }
  return out;
}

std::vector<CaptureDisplay> list_displays(const platform::ScreenSource& source, VideoCodec codec) {
  auto monitors = platform::list_monitors(source);
  // A failed listing looks the same to the caller as having no monitors.
  if (!monitors.ok()) return {};
  return displays_from_monitors(*monitors, codec);
}

// Order matters: the same displays listed differently compare unequal. Scale and the primary flag
// are not compared.
bool same_displays(const std::vector<CaptureDisplay>& a, const std::vector<CaptureDisplay>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].x != b[i].x || a[i].y != b[i].y || a[i].width != b[i].width ||
        a[i].height != b[i].height || a[i].name != b[i].name) {
      return false;
    }
  }
  return true;
}

}  // namespace pemvo::rd_host
