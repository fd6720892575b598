#include "rd_host/shared_capture.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "platform/processor.h"
#include "rd_host/video.h"
#include "test_support/x_server.h"

namespace pemvo::rd_host {
namespace {

using namespace std::chrono_literals;
using platform::CapturedFrame;
using platform::CaptureKind;
using platform::RowSpan;
using platform::ScreenCapturer;

// A change-reporting capturer of a 4×8 picture whose rows the test paints;
// it counts the pictures it takes.
struct FakeScreen {
  std::mutex mu;
  std::condition_variable painted;
  CapturedFrame screen;
  std::optional<RowSpan> dirty;
  bool first = true;
  int taken = 0;
  int waits = 0;  // calls of wait_for_change
  bool fail = false;

  FakeScreen() {
    screen.width = 4;
    screen.height = 8;
    screen.data.assign(4 * 8 * 4, 0);
  }
  int count_waits() {
    std::lock_guard lk(mu);
    return waits;
  }
  void set_failing(bool failing) {
    std::lock_guard lk(mu);
    fail = failing;
    painted.notify_all();
  }
  void paint(uint64_t first_row, uint64_t end_row, uint8_t value) {
    std::lock_guard lk(mu);
    for (uint64_t r = first_row; r < end_row; ++r) {
      std::fill_n(screen.data.begin() + static_cast<ptrdiff_t>(r * 16), 16, value);
    }
    dirty = dirty ? RowSpan{std::min(dirty->first, first_row), std::max(dirty->end, end_row)}
                  : RowSpan{first_row, end_row};
    painted.notify_all();
  }
};

class FakeCapturer final : public ScreenCapturer {
 public:
  explicit FakeCapturer(FakeScreen& s) : s_(s) {}
  CaptureKind kind() const override { return CaptureKind::kChangeReporting; }
  uint32_t display_index() const override { return 0; }
  base::Result<std::optional<CapturedFrame>> next_frame(std::chrono::milliseconds) override {
    return base::Error("not used");
  }
  base::Result<bool> wait_for_change(std::chrono::milliseconds timeout) override {
    std::unique_lock lk(s_.mu);
    ++s_.waits;
    s_.painted.notify_all();
    if (s_.fail) return base::Error("display gone");
    return s_.painted.wait_for(lk, timeout, [&] { return s_.first || s_.dirty || s_.fail; }) &&
           !s_.fail;
  }
  base::Result<const CapturedFrame*> next_kept_frame(std::chrono::milliseconds timeout) override {
    PEMVO_TRY(const bool changed, wait_for_change(timeout));
    if (!changed) return static_cast<const CapturedFrame*>(nullptr);
    std::lock_guard lk(s_.mu);
    kept_ = s_.screen;
    kept_.changed_rows = s_.first ? std::nullopt : s_.dirty;
    s_.first = false;
    s_.dirty.reset();
    ++s_.taken;
    return static_cast<const CapturedFrame*>(&kept_);
  }

 private:
  FakeScreen& s_;
  CapturedFrame kept_;
};

struct Fixture {
  FakeScreen screen;
  int opened = 0;
  SharedCaptures shared{[this](uint32_t) -> base::Result<std::unique_ptr<ScreenCapturer>> {
    ++opened;
    std::lock_guard lk(screen.mu);
    screen.first = true;
    return std::unique_ptr<ScreenCapturer>(new FakeCapturer(screen));
  }};
  std::unique_ptr<ScreenCapturer> open() {
    auto v = shared.open(0);
    EXPECT_TRUE(v.ok());
    return v.ok() ? std::move(v).value() : nullptr;
  }
};

const CapturedFrame* look(ScreenCapturer& view, std::chrono::milliseconds t = 2000ms) {
  auto got = view.next_kept_frame(t);
  EXPECT_TRUE(got.ok()) << got.error().report();
  return got.ok() ? *got : nullptr;
}

// Each view sees every row the screen has, and the rows changed since its
// own last look, however often the others looked; the screen was copied once
// per change.
TEST(SharedCapture, ViewsShareOnePictureAndKeepTheirOwnChangedRows) {
  Fixture f;
  auto a = f.open();
  auto b = f.open();
  EXPECT_EQ(a->kind(), CaptureKind::kChangeReporting);
  const CapturedFrame* pa = look(*a);
  ASSERT_NE(pa, nullptr);
  EXPECT_FALSE(pa->changed_rows);  // a first picture is new everywhere
  const CapturedFrame* pb = look(*b, 0ms);
  ASSERT_NE(pb, nullptr);
  EXPECT_FALSE(pb->changed_rows);
  EXPECT_NE(pa, pb);  // each keeps its own copy

  f.screen.paint(1, 2, 7);
  pa = look(*a);
  ASSERT_NE(pa, nullptr);
  EXPECT_EQ(pa->changed_rows, (RowSpan{1, 2}));
  f.screen.paint(5, 6, 9);
  pa = look(*a);
  ASSERT_NE(pa, nullptr);
  EXPECT_EQ(pa->changed_rows, (RowSpan{5, 6}));
  // b missed both pictures: it gets both changes at once.
  pb = look(*b, 0ms);
  ASSERT_NE(pb, nullptr);
  EXPECT_EQ(pb->changed_rows, (RowSpan{1, 6}));
  EXPECT_EQ(pb->data, f.screen.screen.data);
  EXPECT_EQ(pa->data, f.screen.screen.data);
  EXPECT_EQ(f.screen.taken, 3);
  EXPECT_EQ(f.opened, 1);

  // Nothing new: both time out.
  EXPECT_EQ(look(*a, 20ms), nullptr);
  EXPECT_EQ(look(*b, 20ms), nullptr);

  // A late view starts with the whole picture, without a new copy.
  auto c = f.open();
  const CapturedFrame* pc = look(*c, 0ms);
  ASSERT_NE(pc, nullptr);
  EXPECT_FALSE(pc->changed_rows);
  EXPECT_EQ(pc->data, f.screen.screen.data);
  EXPECT_EQ(f.screen.taken, 3);
}

// A view waiting beside the leader gets the leader's picture; when the
// leader gives up, the waiting view takes over and still sees the change.
TEST(SharedCapture, WaitingViewsGetTheLeadersPictureOrTakeOver) {
  Fixture f;
  auto a = f.open();
  auto b = f.open();
  ASSERT_NE(look(*a), nullptr);
  ASSERT_NE(look(*b, 0ms), nullptr);
  const auto waits_reach = [&](int n) {
    std::unique_lock lk(f.screen.mu);
    return f.screen.painted.wait_for(lk, 5000ms, [&] { return f.screen.waits >= n; });
  };

  for (const bool leader_gives_up : {false, true}) {
    SCOPED_TRACE(leader_gives_up ? "leader gives up first" : "leader sees the change");
    const int waits = f.screen.count_waits();
    const int taken = f.screen.taken;
    const CapturedFrame* pa = nullptr;
    std::thread leader([&] { pa = look(*a, leader_gives_up ? 50ms : 5000ms); });
    ASSERT_TRUE(waits_reach(waits + 1));  // a waits on the screen
    const CapturedFrame* pb = nullptr;
    std::vector<int> waiter_processors;
    std::thread waiter([&] {
      pb = look(*b, 5000ms);
      waiter_processors = platform::allowed_processors();
    });
    if (leader_gives_up) {
      leader.join();
      EXPECT_EQ(pa, nullptr);
      ASSERT_TRUE(waits_reach(waits + 2));  // b took over the waiting
    }
    f.screen.paint(3, 4, leader_gives_up ? 1 : 2);
    if (!leader_gives_up) {
      leader.join();
      ASSERT_NE(pa, nullptr);
      EXPECT_EQ(pa->changed_rows, (RowSpan{3, 4}));
    }
    waiter.join();
    // Kept off the leader's processor to wake, it may run anywhere again.
    EXPECT_EQ(waiter_processors, platform::allowed_processors());
    ASSERT_NE(pb, nullptr);
    EXPECT_EQ(pb->changed_rows, (RowSpan{3, 4}));
    EXPECT_EQ(pb->data, f.screen.screen.data);
    EXPECT_EQ(f.screen.taken, taken + 1);
  }
}

TEST(SharedCapture, FailureReachesEveryViewAndTheNextOpenStartsAfresh) {
  Fixture f;
  auto a = f.open();
  auto b = f.open();
  ASSERT_NE(look(*a), nullptr);
  f.screen.set_failing(true);
  auto ra = a->next_kept_frame(100ms);
  ASSERT_FALSE(ra.ok());
  EXPECT_EQ(ra.error().message(), "display gone");
  auto rb = b->next_kept_frame(100ms);
  ASSERT_FALSE(rb.ok());
  EXPECT_EQ(rb.error().message(), "display gone");

  f.screen.set_failing(false);
  auto c = f.open();
  EXPECT_EQ(f.opened, 2);
  const CapturedFrame* pc = look(*c);
  ASSERT_NE(pc, nullptr);
  EXPECT_FALSE(pc->changed_rows);
}

// Two streams of one X display through the same registry share its capture
// and both follow a drawing.
TEST(SharedCapture, StreamsOfOneDisplayFollowTheScreen) {
  auto server = test_support::XServer::start_xvfb({320, 240, true});
  ASSERT_TRUE(server.ok()) << server.error().report();
  auto painter = test_support::XPainter::connect((*server)->display());
  ASSERT_TRUE(painter.ok());
  ASSERT_TRUE((*painter)->fill(0, 0, 320, 240, 0x202020).ok());
  auto shared = shared_captures({(*server)->display()});
  auto a = shared->open(0);
  auto b = shared->open(0);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_NE(look(**a), nullptr);
  ASSERT_NE(look(**b), nullptr);
  ASSERT_TRUE((*painter)->fill(10, 50, 20, 30, 0x00ff00).ok());
  for (auto* v : {a->get(), b->get()}) {
    // The drawing may come as more than one report.
    const CapturedFrame* p = nullptr;
    while (p == nullptr || p->data[(60 * 320 + 15) * 4 + 1] != 0xff) {
      p = look(*v);
      ASSERT_NE(p, nullptr);
    }
    EXPECT_EQ(p->data[(60 * 320 + 15) * 4 + 0], 0);
  }
}

}  // namespace
}  // namespace pemvo::rd_host
