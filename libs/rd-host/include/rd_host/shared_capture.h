// One change-reporting capture per display, shared by every stream that
// shows it: the display server copies each change once however many
// sessions watch, and a second session wakes on the first one's picture
// instead of making its own round trips. Each stream still has its own
// picture and learns the rows changed since it last looked; encoders, rates
// and key frames stay per stream.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/result.h"
#include "platform/screen_capture.h"

namespace pemvo::rd_host {

class SharedCaptures {
 public:
  using Opener =
      std::function<base::Result<std::unique_ptr<platform::ScreenCapturer>>(uint32_t index)>;

  // `open_change` opens the change-reporting capturer of a display.
  explicit SharedCaptures(Opener open_change);
  SharedCaptures(const SharedCaptures&) = delete;
  SharedCaptures& operator=(const SharedCaptures&) = delete;

  // A change-reporting view of display `index`: the capture already shared
  // by other views, or a new one when none is alive or the last one failed.
  // A failure of the shared capture reaches every view as its error.
  base::Result<std::unique_ptr<platform::ScreenCapturer>> open(uint32_t index);

  struct Display;  // one shared capture and its views

 private:
  Opener open_change_;
  std::mutex mu_;
  std::map<uint32_t, std::weak_ptr<Display>> displays_;
};

}  // namespace pemvo::rd_host
