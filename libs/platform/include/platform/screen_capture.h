// Screen capture: one picture of one monitor at a time.
//
// Two kinds of capturer exist. The change-reporting one waits for the screen
// to change and only hands out a picture when something inside its monitor
// was drawn (the first call after opening always hands one out). The
// full-copy one copies the whole monitor on every call and keeps no notion
// of change; callers compare pictures themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace pemvo::platform {

// Rows [first, end) of a picture.
struct RowSpan {
  uint64_t first = 0;
  uint64_t end = 0;
  bool operator==(const RowSpan&) const = default;
};

// One picture: width × height pixels of 4 bytes, rows top to bottom, no gaps.
struct CapturedFrame {
  std::vector<uint8_t> data;
  uint64_t width = 0;
  uint64_t height = 0;
  // true: bytes are blue, green, red, ignored; false: red, green, blue, ignored.
  bool bgra = true;
  // The rows that may differ from the previous picture the same capturer
  // handed out; nullopt when every row may (a first picture, a new size,
  // a full-copy capturer).
  std::optional<RowSpan> changed_rows;
};

// One monitor in the operating system's enumeration order.
struct MonitorInfo {
  std::string name;
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool primary = false;

  bool operator==(const MonitorInfo&) const = default;
};

// Which screen to talk to. An empty `display` means the session's default
// (on X11 the DISPLAY environment variable).
struct ScreenSource {
  std::string display;
};

enum class CaptureKind { kChangeReporting, kFullCopy };

class ScreenCapturer {
 public:
  virtual ~ScreenCapturer() = default;
  virtual CaptureKind kind() const = 0;
  virtual uint32_t display_index() const = 0;
  // A picture, std::nullopt when nothing changed within `timeout`
  // (change-reporting capturers only), or an error. A lost connection to the
  // display server is an error; the capturer stays usable for nothing else.
  virtual base::Result<std::optional<CapturedFrame>> next_frame(
      std::chrono::milliseconds timeout) = 0;

  // next_frame without handing the picture over: the capturer keeps it,
  // valid until the next call or the capturer's end, and a change-reporting
  // capturer copies only the rows that changed into it. nullptr when
  // nothing changed within `timeout`.
  virtual base::Result<const CapturedFrame*> next_kept_frame(std::chrono::milliseconds timeout);

  // Waits up to `timeout` until a picture taken now would differ from the
  // last one, without taking it: true then, false when nothing changed. A
  // following next_kept_frame(0ms) takes the picture at once. Capturers that
  // know nothing of change always answer true.
  virtual base::Result<bool> wait_for_change(std::chrono::milliseconds timeout);

 protected:
  // next_frame for capturers that keep their picture: a copy of it.
  base::Result<std::optional<CapturedFrame>> copy_of_next_kept_frame(std::chrono::milliseconds timeout);

 private:
  std::optional<CapturedFrame> kept_;
};

// The monitors of the screen, in enumeration order.
base::Result<std::vector<MonitorInfo>> list_monitors(const ScreenSource& source);

// Lists the monitors again and again over one connection to the display
// server, made at the first list and made anew after a lost one. Thread safe.
class MonitorLister {
 public:
  virtual ~MonitorLister() = default;
  virtual base::Result<std::vector<MonitorInfo>> list() = 0;
};
std::unique_ptr<MonitorLister> open_monitor_lister(const ScreenSource& source);

// The change-reporting capturer of monitor `index`. Fails when the display
// cannot offer change reports or shared-memory copies; callers then use the
// full-copy capturer.
base::Result<std::unique_ptr<ScreenCapturer>> open_change_capturer(const ScreenSource& source,
                                                                   uint32_t index);

// The full-copy capturer of monitor `index`. Opening never fails; every
// call of next_frame lists the monitors and copies the one at `index`
// ("沒有第 {} 個螢幕" when there is none).
std::unique_ptr<ScreenCapturer> open_full_copy_capturer(const ScreenSource& source,
                                                        uint32_t index);

}  // namespace pemvo::platform
