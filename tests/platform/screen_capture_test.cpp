/*
 * Draws known rectangles on a private Xvfb server and checks that the screen capturers return
 * exactly those pixels. Each test starts its own server, paints through a separate XPainter
 * connection and reads back through a ScreenSource naming the same display. The full-copy capturer
 * delivers a picture on every call and serves as the reference; the change capturer delivers its
 * first picture at once and later ones only after something was drawn. The order of drawing and
 * capturing therefore matters, since a picture taken early uses up the pending change. Missing
 * monitors and a dead server must come back as error values.
 */
#include "platform/screen_capture.h"

#include <gtest/gtest.h>

#include <array>

#include "test_support/x_server.h"

namespace pemvo::platform {
namespace {

using namespace std::chrono_literals;
using test_support::XPainter;
using test_support::XServer;
using test_support::XvfbOptions;

// A colour free of the frame's byte order, so that expected values read the same for either
// layout. The defaulted comparison is what EXPECT_EQ uses.
struct Rgb {
  uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};

// gtest finds this by argument lookup and uses it in failure messages. The casts to int matter
// because a stream prints uint8_t as a character.
void PrintTo(const Rgb& c, std::ostream* os) {
  *os << "(" << int(c.r) << "," << int(c.g) << "," << int(c.b) << ")";
}

// Rows follow each other without padding at four bytes a pixel: (10, 10) in a frame 320 wide
// starts at byte (10 * 320 + 10) * 4 = 12840. The 64-bit coordinates keep that product from
// wrapping.
Rgb pixel(const CapturedFrame& f, uint64_t x, uint64_t y) {
  const uint8_t* p = &f.data[(y * f.width + x) * 4];
  return f.bgra ? Rgb{p[2], p[1], p[0]} : Rgb{p[0], p[1], p[2]};
}

// ASSERT macros cannot be used in a function that returns a value, so a failed start is recorded
// with EXPECT and null is returned. Callers must check the pointer before they use it.
std::unique_ptr<XServer> start(bool shm, uint32_t w = 320, uint32_t h = 240) {
  auto server = XServer::start_xvfb(XvfbOptions{w, h, shm});
  EXPECT_TRUE(server.ok()) << (server.ok() ? "" : server.error().report());
  return server.ok() ? std::move(server).value() : nullptr;
}

// Left half red, right half white, a blue square in the middle.
std::unique_ptr<XPainter> paint_scene(const XServer& server) {
  // The order of the fills counts: the blue square covers x 140 to 179 and y 100 to 139, over the
  // seam between red and white at x 160, so it has to come last.
  auto painter = XPainter::connect(server.display());
  EXPECT_TRUE(painter.ok());
  auto& p = *painter;
  EXPECT_TRUE(p->fill(0, 0, 160, 240, 0xff0000).ok());
  EXPECT_TRUE(p->fill(160, 0, 160, 240, 0xffffff).ok());
  EXPECT_TRUE(p->fill(140, 100, 40, 40, 0x0000ff).ok());
  return std::move(painter).value();
}

// The sizes are asserted first, because the pixel reads below index straight into the data.
void expect_scene(const CapturedFrame& f) {
  ASSERT_EQ(f.width, 320u);
  ASSERT_EQ(f.height, 240u);
  ASSERT_EQ(f.data.size(), 320u * 240 * 4);
  EXPECT_EQ(pixel(f, 10, 10), (Rgb{255, 0, 0}));
  EXPECT_EQ(pixel(f, 139, 239), (Rgb{255, 0, 0}));
  EXPECT_EQ(pixel(f, 300, 200), (Rgb{255, 255, 255}));
  EXPECT_EQ(pixel(f, 150, 110), (Rgb{0, 0, 255}));
  // (179, 139) is the last pixel of the square and (180, 140) the first one diagonally past it, so
  // a picture shifted by one pixel is caught.
  EXPECT_EQ(pixel(f, 179, 139), (Rgb{0, 0, 255}));
  EXPECT_EQ(pixel(f, 180, 140), (Rgb{255, 255, 255}));
}

TEST(ScreenCapture, BothPathsReturnWhatWasDrawn) {
  for (bool shm : {true, false}) {
    SCOPED_TRACE(shm ? "server with MIT-SHM" : "server without MIT-SHM");
    auto server = start(shm);
    ASSERT_TRUE(server);
    ScreenSource src{server->display()};
    auto painter = paint_scene(*server);

    auto full = open_full_copy_capturer(src, 0);
    EXPECT_EQ(full->kind(), CaptureKind::kFullCopy);
    for (int i = 0; i < 2; ++i) {  // every call copies, changed or not
      auto frame = full->next_frame(10ms);
      ASSERT_TRUE(frame.ok()) << frame.error().report();
      ASSERT_TRUE(frame->has_value());
      // X hands out blue, green, red, pad on this little-endian machine.
      EXPECT_TRUE((*frame)->bgra);
      expect_scene(**frame);
    }

    auto change = open_change_capturer(src, 0);
    // Change reporting needs shared memory, so without the extension opening must fail and name
    // it. The full copy above has already passed on this same server.
    if (!shm) {
      ASSERT_FALSE(change.ok());
      EXPECT_NE(change.error().message().find("MIT-SHM"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(change.ok()) << change.error().report();
    auto& cap = *change;
    EXPECT_EQ(cap->kind(), CaptureKind::kChangeReporting);
    auto first = cap->next_frame(10ms);  // the first call always reports
    ASSERT_TRUE(first.ok()) << first.error().report();
    ASSERT_TRUE(first->has_value());
    expect_scene(**first);
  }
}

TEST(ScreenCapture, ChangeCapturerReportsOnlyChangesOnItsMonitor) {
  auto server = start(true);
  ASSERT_TRUE(server);
  auto painter = paint_scene(*server);
  auto cap = open_change_capturer(ScreenSource{server->display()}, 0);
  ASSERT_TRUE(cap.ok()) << cap.error().report();
  // Takes the first picture, which is reported even without a change, so that the idle call below
  // starts with nothing pending.
  ASSERT_TRUE((*cap)->next_frame(10ms).ok());

  // Running out of time is no error: the result is ok but holds no frame.
  auto idle = (*cap)->next_frame(100ms);
  ASSERT_TRUE(idle.ok());
  EXPECT_FALSE(idle->has_value());

  ASSERT_TRUE(painter->fill(10, 10, 20, 20, 0x00ff00).ok());
  auto changed = (*cap)->next_frame(2000ms);
  ASSERT_TRUE(changed.ok()) << changed.error().report();
  ASSERT_TRUE(changed->has_value());
  EXPECT_EQ(pixel(**changed, 15, 15), (Rgb{0, 255, 0}));
  // (40, 40) lies outside the new square, which ends at 29. Finding the old red there shows that
  // the picture is whole and not just the changed part.
  EXPECT_EQ(pixel(**changed, 40, 40), (Rgb{255, 0, 0}));

  auto idle_again = (*cap)->next_frame(50ms);
  ASSERT_TRUE(idle_again.ok());
  EXPECT_FALSE(idle_again->has_value());
}

// The kept picture copies only the rows drawn on, yet always equals a whole
// copy of the screen; the rows it names cover every drawing since the last
// picture.
TEST(ScreenCapture, KeptPictureFollowsDrawingsRowByRow) {
  auto server = start(true);
  ASSERT_TRUE(server);
  auto painter = paint_scene(*server);
  ScreenSource src{server->display()};
  auto cap = open_change_capturer(src, 0);
  ASSERT_TRUE(cap.ok()) << cap.error().report();
  auto full = open_full_copy_capturer(src, 0);
  auto first = (*cap)->next_kept_frame(10ms);
  ASSERT_TRUE(first.ok() && *first != nullptr);
  EXPECT_FALSE((*first)->changed_rows);  // a first picture is new everywhere

  struct Step {
    std::vector<std::array<uint32_t, 4>> fills;  // x, y, w, h
    // Rows from first up to but not including end. One span covers all fills of a step, gaps
    // included: rows 7 to 9 and 150 to 190 give {7, 191}.
    RowSpan rows;
  } steps[] = {
      {{{10, 10, 20, 20}}, {10, 30}},
      {{{200, 7, 5, 3}, {30, 150, 100, 41}}, {7, 191}},
      {{{0, 230, 320, 10}}, {230, 240}},
      {{{300, 235, 40, 40}}, {235, 240}},  // partly off the screen
  };
  // Grows before each fill, so no drawing repeats a colour and every one really alters the pixels.
  // The first fill uses 0x253545, and five steps never carry from one channel into the next.
  uint32_t colour = 0x102030;
  for (const auto& step : steps) {
    SCOPED_TRACE(testing::Message() << "rows " << step.rows.first << ".." << step.rows.end);
    for (const auto& f : step.fills) {
      ASSERT_TRUE(painter->fill(f[0], f[1], f[2], f[3], colour += 0x151515).ok());
    }
    // Drawings may arrive as one report or several; wait until the last
    // drawing's rows are in.
    const CapturedFrame* kept = nullptr;
    // Starts inside out, so the loop runs at least once and the first report replaces both ends.
    // For rows {10, 30} it goes from {30, 0} to {10, 30} when one report covers the fill.
    RowSpan seen{step.rows.end, 0};
    while (seen.first > step.rows.first || seen.end < step.rows.end) {
      auto got = (*cap)->next_kept_frame(2000ms);
      ASSERT_TRUE(got.ok()) << got.error().report();
      // Null means that nothing changed within the two seconds, so a missing report ends the test
      // and not in an endless loop.
      ASSERT_NE(*got, nullptr);
      kept = *got;
      ASSERT_TRUE(kept->changed_rows);
      seen = {std::min(seen.first, kept->changed_rows->first),
              std::max(seen.end, kept->changed_rows->end)};
    }
    // Equality also rejects a span that is too wide, such as the whole screen for a small fill.
    EXPECT_EQ(seen, step.rows);
    auto whole = full->next_frame(10ms);
    ASSERT_TRUE(whole.ok() && whole->has_value());
    // Compares every byte, so rows outside the span must still be right from earlier pictures. No
    // further kept frame is asked for before this, so the pointer still belongs to the latest one.
    EXPECT_TRUE(kept->data == (*whole)->data);
  }
}

TEST(ScreenCapture, MonitorsAndMissingIndex) {
  auto server = start(true, 640, 480);
  ASSERT_TRUE(server);
  ScreenSource src{server->display()};
  auto monitors = list_monitors(src);
  ASSERT_TRUE(monitors.ok()) << monitors.error().report();
  ASSERT_EQ(monitors->size(), 1u);
  EXPECT_EQ((*monitors)[0].width, 640u);
  EXPECT_EQ((*monitors)[0].height, 480u);
  EXPECT_EQ((*monitors)[0].x, 0);

  // Indexes start at 0, so 1 is the first missing one here. The full-copy capturer opens
  // regardless and reports the error with its first frame, while the change capturer below already
  // fails to open.
  auto missing = open_full_copy_capturer(src, 1)->next_frame(10ms);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "沒有第 1 個螢幕");
  EXPECT_FALSE(open_change_capturer(src, 3).ok());
}

TEST(ScreenCapture, LostServerIsAnErrorValue) {
  auto server = start(true);
  ASSERT_TRUE(server);
  ScreenSource src{server->display()};
  auto change = open_change_capturer(src, 0);
  ASSERT_TRUE(change.ok());
  auto full = open_full_copy_capturer(src, 0);
  // Both capturers deliver a picture while the server lives, so the errors after the kill come
  // from its loss and not from a bad setup.
  ASSERT_TRUE(full->next_frame(10ms).ok());
  ASSERT_TRUE((*change)->next_frame(10ms).ok());

  server->kill_now();
  auto a = (*change)->next_frame(200ms);
  EXPECT_FALSE(a.ok());
  auto b = full->next_frame(10ms);
  EXPECT_FALSE(b.ok());
  // The dead server's display number is free again and a parallel test may
  // already have a new server on it, so ask a display nobody serves.
  EXPECT_FALSE(list_monitors(ScreenSource{":65000"}).ok());
}

}  // namespace
}  // namespace pemvo::platform
