// Real streams on a server with several monitors whose list changes.
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/async.h"
#include "rd_host/display_control.h"
#include "test_support/x_server.h"

namespace pemvo::rd_host {
namespace {

using namespace std::chrono_literals;
using test_support::XServer;

// One 1280x480 dummy screen is split into two RandR monitors, so monitors can be removed by
// command while real capture threads run.
TEST(DisplayChange, StreamsFollowTheMonitorList) {
  if (geteuid() != 0) GTEST_SKIP() << "Xorg with the dummy driver needs root";
  auto started = XServer::start_xorg_dummy(1280, 480);
  ASSERT_TRUE(started.ok()) << started.error().report();
  auto& server = *started;
  ASSERT_EQ(server->run({"xrandr", "--setmonitor", "left", "640/100x480/100+0+0", "DUMMY0"}), 0);
  // The geometry is pixels/millimetres for width and height, then the position. The right half
  // gets no output of its own, because DUMMY0 already belongs to the left one.
  ASSERT_EQ(server->run({"xrandr", "--setmonitor", "right", "640/100x480/100+640+0", "none"}), 0);
  const platform::ScreenSource src{server->display()};

  auto displays = list_displays(src, VideoCodec::H264);
  ASSERT_EQ(displays.size(), 2u);
  EXPECT_EQ(displays[1], (CaptureDisplay{"right", 640, 480, 1, 640, 0, false}));

  // Keeps the receiving end of a started stream, so that its packets and its closing can still be
  // observed after the control has stopped it.
  struct Started {
    uint32_t display;
    base::Receiver<EncodedPacket> packets;
  };
  // Declared outside the inner block so that the receivers outlive the control. Starting a stream
  // appends here and may move the elements, so no reference into the vector may be held across a
  // call that starts streams.
  std::vector<Started> streams;
  auto settings = std::make_shared<VideoSettings>(VideoCodec::H264);
  {
    DisplayControl control(displays, settings, [&](uint32_t d) {
      VideoStream s;
      s.display = d;
      s.codec = VideoCodec::H264;
      auto [tx, rx] = base::thread_bridge<EncodedPacket>(4);
      s.sink = video_sink_into(std::move(tx));
      s.flags = std::make_shared<StreamFlags>();
      s.settings = settings;
      s.backends = default_video_backends(src);
      streams.push_back({d, std::move(rx)});
      // The flags are copied out before s is moved into the thread; the handle and the stream must
      // share one object for a stop to reach the thread.
      auto flags = s.flags;
      auto thread = spawn_video_thread(std::move(s));
      EXPECT_TRUE(thread.ok());
      return VideoHandle(flags, thread.ok() ? std::move(*thread) : base::OwnedThread());
    });
    auto change = control.capture_displays({}, {}, {0, 1});
    ASSERT_TRUE(change);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(settings->share.load(), 60u);
    for (auto& s : streams) {
      auto first = s.packets.receive_for(5000ms);
      ASSERT_TRUE(first.has_value()) << "display " << s.display;
      // A decoder can only begin at a key frame, so a new stream has to open with one.
      EXPECT_TRUE(first->key);
    }

    // The right monitor goes away: both old streams end, display 0 starts again.
    ASSERT_EQ(server->run({"xrandr", "--delmonitor", "right"}), 0);
    auto gone = control.displays_changed(list_displays(src, VideoCodec::H264));
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->before, 2u);
    EXPECT_EQ(gone->after, 1u);
    EXPECT_EQ(control.captured(), (std::vector<uint32_t>{0}));
    EXPECT_EQ(settings->share.load(), 100u);
    ASSERT_EQ(streams.size(), 3u);
    EXPECT_EQ(streams[2].display, 0u);
    for (int i = 0; i < 2; ++i) {
      // receive_for comes back empty on a timeout as well as at the end of the stream, so the
      // check after the loop tells the two apart.
      while (streams[i].packets.receive_for(5000ms)) {
      }
      EXPECT_TRUE(streams[i].packets.is_closed()) << "old stream " << i << " still runs";
    }
    auto fresh = streams[2].packets.receive_for(5000ms);
    ASSERT_TRUE(fresh.has_value());
    EXPECT_TRUE(fresh->key);
    // Reading the unchanged list again must not restart anything.
    EXPECT_FALSE(control.displays_changed(list_displays(src, VideoCodec::H264)));
  }
  // The control is gone, so every stream was stopped and its thread joined.
  for (auto& s : streams) {
    while (s.packets.try_receive()) {
    }
    EXPECT_TRUE(s.packets.is_closed());
  }
}

}  // namespace
}  // namespace pemvo::rd_host
