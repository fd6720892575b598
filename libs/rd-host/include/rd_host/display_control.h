// The session's side of the screen streams, without the session: which
// displays exist, which one the controller views, which ones are captured
// (one video stream each), and what changes when the controller or the
// monitors ask for it. The session turns the results into messages and
// log lines; this class starts and stops the streams through `start`.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "rd_host/video.h"

namespace pemvo::rd_host {

// The flags of one captured display and the thread that captures it, if
// any; dropping the handle stops the stream and waits for its thread.
class VideoHandle {
 public:
  VideoHandle(std::shared_ptr<StreamFlags> flags, base::OwnedThread thread = base::OwnedThread())
      : flags_(std::move(flags)), thread_(std::move(thread)) {}
  ~VideoHandle() { stop_and_join(); }
  VideoHandle(VideoHandle&&) = default;
  VideoHandle& operator=(VideoHandle&& other) noexcept {
    if (this != &other) {
      stop_and_join();
      flags_ = std::move(other.flags_);
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  void refresh() const { flags_->refresh.store(true); }
  const std::shared_ptr<StreamFlags>& flags() const { return flags_; }
  // Asks the stream to end; does not wait.
  void stop() const {
    if (flags_) flags_->stop.store(true);
    thread_.stop();
  }

 private:
  void stop_and_join() {
    stop();
    thread_.stop_and_join();
  }
  std::shared_ptr<StreamFlags> flags_;
  base::OwnedThread thread_;
};

class DisplayControl {
 public:
  // Starts the stream of one display with fresh flags (refresh set, stop
  // clear) and returns its handle.
  using StartFn = std::function<VideoHandle(uint32_t display)>;

  DisplayControl(std::vector<CaptureDisplay> displays, std::shared_ptr<VideoSettings> settings,
                 StartFn start);

  const std::vector<CaptureDisplay>& displays() const { return displays_; }
  uint32_t current() const { return current_; }
  std::vector<uint32_t> captured() const;

  // Starts the display's stream unless it already runs.
  void ensure_captured(uint32_t display);

  // Misc switch_display: nullopt when the index is out of range or already
  // current (nothing changes); otherwise the new current display, which is
  // then the only captured one.
  std::optional<uint32_t> switch_display(int32_t index);

  struct CaptureChange {
    std::vector<uint32_t> displays;   // the list applied (for the log)
    std::optional<uint32_t> switched;  // a switch_display to send
  };
  // CaptureDisplays{add, sub, set}; nullopt when the valid list is empty.
  std::optional<CaptureChange> capture_displays(const std::vector<int32_t>& add,
                                                const std::vector<int32_t>& sub,
                                                const std::vector<int32_t>& set);

  // refresh_video (nullopt) or refresh_video_display(n).
  void refresh(std::optional<int32_t> display);

  struct ListChange {
    size_t before = 0, after = 0;
  };
  // The periodic monitor check with a freshly listed `fresh`: nullopt when
  // nothing changed (or either list is empty); otherwise the streams have
  // been restarted and the new list must be announced.
  std::optional<ListChange> displays_changed(std::vector<CaptureDisplay> fresh);

  // Asks every stream to end without waiting; dropping the control joins them.
  void stop_streams() const;

 private:
  bool valid(int32_t n) const { return n >= 0 && static_cast<size_t>(n) < displays_.size(); }
  void share_by_count();

  std::vector<CaptureDisplay> displays_;
  std::shared_ptr<VideoSettings> settings_;
  StartFn start_;
  uint32_t current_ = 0;
  std::map<uint32_t, VideoHandle> captured_;
};

// The display a session starts on: the first primary one, else 0.
uint32_t first_primary(const std::vector<CaptureDisplay>& displays);

}  // namespace pemvo::rd_host
