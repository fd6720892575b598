/*
 * Wraps next_frame() so that the latest frame stays in kept_, to be read by pointer or copied out.
 */
#include "platform/screen_capture.h"

namespace pemvo::platform {

base::Result<const CapturedFrame*> ScreenCapturer::next_kept_frame(std::chrono::milliseconds timeout) {
  PEMVO_TRY(auto got, next_frame(timeout));
  // Without a new frame, kept_ still holds the previous one.
  if (!got) return static_cast<const CapturedFrame*>(nullptr);
  kept_ = std::move(*got);
  // Points into kept_, so the next kept frame overwrites it.
  return static_cast<const CapturedFrame*>(&*kept_);
}

base::Result<std::optional<CapturedFrame>> ScreenCapturer::copy_of_next_kept_frame(
    std::chrono::milliseconds timeout) {
  PEMVO_TRY(const CapturedFrame* kept, next_kept_frame(timeout));
  if (kept == nullptr) return std::optional<CapturedFrame>();
  return std::optional<CapturedFrame>(*kept);
}

base::Result<bool> ScreenCapturer::wait_for_change(std::chrono::milliseconds) { return true; }

}  // namespace pemvo::platform
