// The session's video streams on the real capture: one "rd-video" thread per
// captured display and a forwarding thread that hands its packets to the
// session (the packet queue blocks, so it is not read from the run time).
#include <cstdlib>
#include <thread>

#include "base/log.h"
#include "rd_host/session.h"

namespace pemvo::rd_host {
namespace {

platform::ScreenSource screen_source() {
  const char* d = std::getenv("DISPLAY");
  return platform::ScreenSource{d ? d : ""};
}

}  // namespace

VideoHooks default_video_hooks() {
  VideoHooks h;
  h.list = [](VideoCodec codec) { return list_displays(screen_source(), codec); };
  h.start = [](uint32_t display, VideoCodec codec, std::shared_ptr<VideoSettings> settings,
               std::shared_ptr<StreamFlags> flags, std::function<bool(uint32_t, EncodedPacket)> sink) -> base::Status {
    auto queue = std::make_shared<PacketQueue>(4);
    VideoStream stream{display, codec, queue, flags, std::move(settings), default_video_backends(screen_source())};
    auto started = spawn_video_thread(std::move(stream));
    if (!started.ok()) return started.error();
    // Forwarding: ends when the video thread has ended (queue finished), the
    // stream is stopped, or the session is gone (sink refuses).
    std::thread([queue, flags, display, sink = std::move(sink)] {
      while (!flags->stop.load()) {
        auto p = queue->receive_for(std::chrono::milliseconds(200));
        if (!p) {
          if (queue->finished()) break;
          continue;
        }
        if (!sink(display, std::move(*p))) break;
      }
      queue->close_receiver();
    }).detach();
    return base::Status{};
  };
  return h;
}

}  // namespace pemvo::rd_host
