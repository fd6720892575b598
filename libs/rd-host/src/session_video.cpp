// The session's video streams on the real capture: one "rd-video" thread per
// captured display, handing its packets straight to the session.
#include "base/log.h"
#include "rd_host/session.h"
#include "rd_host/shared_capture.h"

namespace pemvo::rd_host {
namespace {

// The default display: the platform's capture takes the one the process
// environment names.
platform::ScreenSource screen_source() { return platform::ScreenSource{}; }

}  // namespace

VideoHooks default_video_hooks() {
  VideoHooks h;
  // Every session's probe lists the monitors every few seconds: over one
  // connection kept for the process, not a new one each time.
  std::shared_ptr<platform::MonitorLister> lister = platform::open_monitor_lister(screen_source());
  h.list = [lister](VideoCodec codec) -> std::vector<CaptureDisplay> {
    auto monitors = lister->list();
    if (!monitors.ok()) return {};
    return displays_from_monitors(*monitors, codec);
  };
  // Sessions watching the same display share its capture.
  std::shared_ptr<SharedCaptures> captures = shared_captures(screen_source());
  h.start = [captures](uint32_t display, VideoCodec codec, std::shared_ptr<VideoSettings> settings,
                       std::shared_ptr<StreamFlags> flags, VideoSink sink) {
    return spawn_video_thread(VideoStream{display, codec, std::move(sink), std::move(flags), std::move(settings),
                                          default_video_backends(screen_source(), captures)});
  };
  return h;
}

}  // namespace pemvo::rd_host
