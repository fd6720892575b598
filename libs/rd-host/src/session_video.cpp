// The session's video streams on the real capture: one "rd-video" thread per
// captured display and a forwarding thread that hands its packets to the
// session (the packet queue blocks, so it is not read from the run time).
#include <cstdlib>
#include <thread>

#include "rd_host/session.h"

namespace pemvo::rd_host {
namespace {

class CaptureStream : public VideoStreamHandle {
 public:
  explicit CaptureStream(std::shared_ptr<StreamFlags> flags) : flags_(std::move(flags)) {}
  ~CaptureStream() override { flags_->stop.store(true); }
  void refresh() override { flags_->refresh.store(true); }

 private:
  std::shared_ptr<StreamFlags> flags_;
};

platform::ScreenSource screen_source() {
  const char* d = std::getenv("DISPLAY");
  return platform::ScreenSource{d ? d : ""};
}

}  // namespace

VideoHooks default_video_hooks() {
  VideoHooks h;
  h.list = [](VideoCodec codec) { return list_displays(screen_source(), codec); };
  h.start = [](const CaptureDisplay&, size_t index, VideoCodec codec, std::shared_ptr<VideoSettings> settings,
               std::function<bool(size_t, EncodedPacket)> sink) -> base::Result<std::unique_ptr<VideoStreamHandle>> {
    auto queue = std::make_shared<PacketQueue>(4);
    auto flags = std::make_shared<StreamFlags>();
    VideoStream stream{static_cast<uint32_t>(index), codec, queue, flags, std::move(settings),
                       default_video_backends(screen_source())};
    auto started = spawn_video_thread(std::move(stream));
    if (!started.ok()) return started.error();
    // Forwarding: ends when the video thread has ended (queue finished), the
    // stream is stopped, or the session is gone (sink refuses).
    std::thread([queue, flags, index, sink = std::move(sink)] {
      while (!flags->stop.load()) {
        auto p = queue->receive_for(std::chrono::milliseconds(200));
        if (!p) {
          if (queue->finished()) break;
          continue;
        }
        if (!sink(index, std::move(*p))) break;
      }
      queue->close_receiver();
    }).detach();
    return std::unique_ptr<VideoStreamHandle>(std::make_unique<CaptureStream>(flags));
  };
  return h;
}

}  // namespace pemvo::rd_host
