// Real streams on a server with several monitors whose list changes.
#include <unistd.h>

#include <gtest/gtest.h>

#include "rd_host/display_control.h"
#include "test_support/x_server.h"

namespace pemvo::rd_host {
namespace {

using namespace std::chrono_literals;
using test_support::XServer;

TEST(DisplayChange, StreamsFollowTheMonitorList) {
  if (geteuid() != 0) GTEST_SKIP() << "Xorg with the dummy driver needs root";
  auto started = XServer::start_xorg_dummy(1280, 480);
  ASSERT_TRUE(started.ok()) << started.error().report();
  auto& server = *started;
  ASSERT_EQ(server->run({"xrandr", "--setmonitor", "left", "640/100x480/100+0+0", "DUMMY0"}), 0);
  ASSERT_EQ(server->run({"xrandr", "--setmonitor", "right", "640/100x480/100+640+0", "none"}), 0);
  const platform::ScreenSource src{server->display()};

  auto displays = list_displays(src, VideoCodec::H264);
  ASSERT_EQ(displays.size(), 2u);
  EXPECT_EQ(displays[1], (CaptureDisplay{"right", 640, 480, 1, 640, 0, false}));

  struct Started {
    uint32_t display;
    std::shared_ptr<PacketQueue> queue;
  };
  std::vector<Started> streams;
  auto settings = std::make_shared<VideoSettings>(VideoCodec::H264);
  {
    DisplayControl control(displays, settings, [&](uint32_t d) {
      VideoStream s;
      s.display = d;
      s.codec = VideoCodec::H264;
      s.sink = std::make_shared<PacketQueue>(4);
      s.flags = std::make_shared<StreamFlags>();
      s.settings = settings;
      s.backends = default_video_backends(src);
      streams.push_back({d, s.sink});
      auto flags = s.flags;
      EXPECT_TRUE(spawn_video_thread(std::move(s)).ok());
      return flags;
    });
    auto change = control.capture_displays({}, {}, {0, 1});
    ASSERT_TRUE(change);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(settings->share.load(), 60u);
    for (auto& s : streams) {
      auto first = s.queue->receive_for(5000ms);
      ASSERT_TRUE(first.has_value()) << "display " << s.display;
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
      while (streams[i].queue->receive_for(5000ms)) {
      }
      EXPECT_TRUE(streams[i].queue->finished()) << "old stream " << i << " still runs";
    }
    auto fresh = streams[2].queue->receive_for(5000ms);
    ASSERT_TRUE(fresh.has_value());
    EXPECT_TRUE(fresh->key);
    EXPECT_FALSE(control.displays_changed(list_displays(src, VideoCodec::H264)));
  }
  // The control is gone, so every stream was told to stop; wait until each
  // thread has handed back its queue.
  for (auto& s : streams) {
    while (s.queue->receive_for(5000ms)) {
    }
    EXPECT_TRUE(s.queue->finished());
  }
}

}  // namespace
}  // namespace pemvo::rd_host
