// Several monitors on one X screen need a server whose RandR monitor list
// can be edited: Xorg with the dummy driver.
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/screen_capture.h"
#include "test_support/x_server.h"

namespace pemvo::platform {
namespace {

using namespace std::chrono_literals;
using test_support::XPainter;
using test_support::XServer;

TEST(MultiMonitor, MonitorsComeFromRandrAndEachCapturesItsOwnArea) {
  if (geteuid() != 0) GTEST_SKIP() << "Xorg with the dummy driver needs root";
  auto started = XServer::start_xorg_dummy(1280, 480);
  ASSERT_TRUE(started.ok()) << started.error().report();
  auto& server = *started;
  ASSERT_EQ(server->run({"xrandr", "--setmonitor", "left", "640/100x480/100+0+0", "DUMMY0"}), 0);
  ASSERT_EQ(server->run({"xrandr", "--setmonitor", "right", "640/100x400/100+640+80", "none"}),
            0);
  ScreenSource src{server->display()};
  auto monitors = list_monitors(src);
  ASSERT_TRUE(monitors.ok()) << monitors.error().report();
  ASSERT_EQ(monitors->size(), 2u);
  std::vector<MonitorInfo> want{{"left", 0, 0, 640, 480, false},
                                {"right", 640, 80, 640, 400, false}};
  // The primary flag follows the output, wherever the server put it.
  want[0].primary = (*monitors)[0].primary;
  EXPECT_EQ(*monitors, want);
  // A lister keeps its one connection and still sees every change.
  auto lister = open_monitor_lister(src);
  auto kept = lister->list();
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, *monitors);

  auto painter = XPainter::connect(server->display());
  ASSERT_TRUE(painter.ok());
  ASSERT_TRUE((*painter)->fill(0, 0, 640, 480, 0x00ff00).ok());
  ASSERT_TRUE((*painter)->fill(640, 0, 640, 480, 0x0000ff).ok());
  ASSERT_TRUE((*painter)->fill(700, 100, 10, 10, 0xff0000).ok());

  auto change = open_change_capturer(src, 1);
  ASSERT_TRUE(change.ok()) << change.error().report();
  auto full = open_full_copy_capturer(src, 1);
  for (ScreenCapturer* cap : {change->get(), full.get()}) {
    auto frame = cap->next_frame(10ms);
    ASSERT_TRUE(frame.ok()) << frame.error().report();
    ASSERT_TRUE(frame->has_value());
    const CapturedFrame& f = **frame;
    ASSERT_EQ(f.width, 640u);
    ASSERT_EQ(f.height, 400u);
    auto at = [&](uint64_t x, uint64_t y) {
      const uint8_t* p = &f.data[(y * f.width + x) * 4];
      return std::vector<int>{p[2], p[1], p[0]};
    };
    EXPECT_EQ(at(0, 0), (std::vector<int>{0, 0, 255}));
    EXPECT_EQ(at(60, 20), (std::vector<int>{255, 0, 0}));  // (700,100) on the desktop
  }

  // Drawing only on the left monitor is no change for the right one.
  ASSERT_TRUE((*painter)->fill(10, 10, 50, 50, 0xffffff).ok());
  auto idle = (*change)->next_frame(100ms);
  ASSERT_TRUE(idle.ok());
  EXPECT_FALSE(idle->has_value());
  ASSERT_TRUE((*painter)->fill(1000, 300, 50, 50, 0xffffff).ok());
  auto changed = (*change)->next_frame(2000ms);
  ASSERT_TRUE(changed.ok());
  EXPECT_TRUE(changed->has_value());

  // A monitor goes away: the list shrinks and its capturer reports an error.
  ASSERT_EQ(server->run({"xrandr", "--delmonitor", "right"}), 0);
  auto after = list_monitors(src);
  ASSERT_TRUE(after.ok());
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].name, "left");
  auto kept_after = lister->list();
  ASSERT_TRUE(kept_after.ok());
  EXPECT_EQ(*kept_after, *after);
  ASSERT_TRUE((*painter)->fill(1000, 300, 50, 50, 0x00ffff).ok());
  auto gone = (*change)->next_frame(2000ms);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "沒有第 1 個螢幕");
}

}  // namespace
}  // namespace pemvo::platform
