// Pixels from the display server through the converter: the colours a test
// client draws come out as their BT.601 values on either capture road.
#include <gtest/gtest.h>

#include "rd_host/color.h"
#include "rd_host/video.h"
#include "test_support/x_server.h"

namespace pemvo::rd_host {
namespace {

using namespace std::chrono_literals;

TEST(CaptureToYuv, KnownColoursOnBothRoads) {
  for (bool shm : {true, false}) {
    SCOPED_TRACE(shm ? "with MIT-SHM" : "without MIT-SHM");
    auto server = test_support::XServer::start_xvfb({320, 240, shm});
    ASSERT_TRUE(server.ok()) << server.error().report();
    auto painter = test_support::XPainter::connect((*server)->display());
    ASSERT_TRUE(painter.ok());
    ASSERT_TRUE((*painter)->fill(0, 0, 160, 240, 0xff0000).ok());
    ASSERT_TRUE((*painter)->fill(160, 0, 160, 240, 0xffffff).ok());

    auto capturer = open_capturer(default_video_backends({(*server)->display()}), 0);
    EXPECT_EQ(capturer->kind(), shm ? platform::CaptureKind::kChangeReporting
                                    : platform::CaptureKind::kFullCopy);
    auto frame = capturer->next_frame(100ms);
    ASSERT_TRUE(frame.ok()) << frame.error().report();
    ASSERT_TRUE(frame->has_value());
    I420 p = to_i420(**frame, 1, 320, 240);
    auto at = [&](uint32_t x, uint32_t y) {
      const size_t c = (y / 2) * 160 + x / 2;
      return std::vector<int>{p.y[y * 320 + x], p.u[c], p.v[c]};
    };
    EXPECT_EQ(at(40, 100), (std::vector<int>{82, 90, 240}));
    EXPECT_EQ(at(280, 100), (std::vector<int>{235, 128, 128}));
    auto nv12 = to_nv12(**frame, 1, 320, 240, nullptr);
    EXPECT_EQ(nv12[320 * 240 + 50 * 320 + 20], 90);  // U of the red half
    EXPECT_EQ(nv12[320 * 240 + 50 * 320 + 21], 240);  // V of the red half
  }
}

}  // namespace
}  // namespace pemvo::rd_host
