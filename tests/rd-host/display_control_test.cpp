/*
 * Checks which displays DisplayControl starts, stops and refreshes, without capturing a picture.
 * Rig hands the control a start function that records the display with its flags; the tests then
 * read the stop and refresh flags through those records, as a video thread would. The control also
 * writes the bitrate share into the common settings according to how many displays are captured:
 * 100 for one, 60 for two, 40 for three and 25 for five. Requests that change nothing come back
 * empty and must not add a start.
 */
#include "rd_host/display_control.h"

#include <gtest/gtest.h>

namespace pemvo::rd_host {
namespace {

// Streams are not really started: each start is recorded with its flags.
struct Rig {
  // Members are initialised in this order: control must come last, because it takes settings and
  // its start function appends to starts. It is also destroyed first, while both still exist.
  std::shared_ptr<VideoSettings> settings = std::make_shared<VideoSettings>(VideoCodec::H264);
  std::vector<std::pair<uint32_t, std::shared_ptr<StreamFlags>>> starts;
  DisplayControl control;

  // The start function holds this, so a Rig must stay where it was built and not be copied or
  // moved.
  explicit Rig(size_t displays, size_t primary = 0)
      : control(make(displays, primary), settings, [this](uint32_t d) {
          auto flags = std::make_shared<StreamFlags>();
          starts.emplace_back(d, flags);
          return flags;
        }) {}

  // Lays the displays side by side without gaps, so with three of them D2 begins at x = 3840. A
  // primary index of n or more would mark none as primary.
  static std::vector<CaptureDisplay> make(size_t n, size_t primary) {
    std::vector<CaptureDisplay> out;
    for (size_t i = 0; i < n; ++i) {
      out.push_back({"D" + std::to_string(i), 1920, 1080, 1, int32_t(1920 * i), 0, i == primary});
    }
    return out;
  }
  // Searches from the back, because a restarted display has several records and the newest belongs
  // to the running stream. Gives null for a display that was not started, so callers must ask for
  // one that was.
  std::shared_ptr<StreamFlags> flags_of_last_start(uint32_t d) const {
    for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
      if (it->first == d) return it->second;
    }
    return nullptr;
  }
};

TEST(DisplayControl, StartsOnThePrimaryAndSwitches) {
  Rig rig(3, 1);
  EXPECT_EQ(rig.control.current(), 1u);
  rig.control.ensure_captured(1);
  ASSERT_EQ(rig.starts.size(), 1u);
  EXPECT_TRUE(rig.starts[0].second->refresh.load());

  EXPECT_FALSE(rig.control.switch_display(1));  // already current
  // With three displays the valid indices are 0 to 2, so 3 is the first one past the end.
  EXPECT_FALSE(rig.control.switch_display(3));
  EXPECT_FALSE(rig.control.switch_display(-1));
  EXPECT_EQ(rig.starts.size(), 1u);

  // Keeps its own pointer to the old flags, because the switch appends to starts.
  auto old = rig.starts[0].second;
  EXPECT_EQ(rig.control.switch_display(2), 2u);
  EXPECT_TRUE(old->stop.load());
  EXPECT_EQ(rig.control.captured(), (std::vector<uint32_t>{2}));
  EXPECT_EQ(rig.settings->share.load(), 100u);
}

TEST(DisplayControl, CaptureDisplaysLists) {
  {
    Rig rig(2);
    rig.control.ensure_captured(0);
    // The third list replaces the captured set. The repeated 1 counts once and 7 does not exist
    // here, which leaves {1}; display 0 is not in it and is stopped.
    auto change = rig.control.capture_displays({}, {}, {1, 1, 7});
    ASSERT_TRUE(change);
    EXPECT_EQ(change->displays, (std::vector<uint32_t>{1}));
    // A switch is reported because a single display remains and it differs from the current one.
    EXPECT_EQ(change->switched, 1u);
    EXPECT_EQ(rig.control.captured(), (std::vector<uint32_t>{1}));
    EXPECT_TRUE(rig.flags_of_last_start(0)->stop.load());
  }
  {
    Rig rig(2);
    rig.control.ensure_captured(0);
    // The first list adds and the second removes: {0} plus {1} minus {0} leaves {1}.
    auto change = rig.control.capture_displays({1}, {0}, {});
    ASSERT_TRUE(change);
    EXPECT_EQ(change->displays, (std::vector<uint32_t>{1}));
    EXPECT_EQ(rig.control.current(), 1u);
    EXPECT_TRUE(rig.flags_of_last_start(0)->stop.load());
    EXPECT_FALSE(rig.flags_of_last_start(1)->stop.load());
  }
  {
    Rig rig(2);
    rig.control.ensure_captured(0);
    EXPECT_FALSE(rig.control.capture_displays({}, {0}, {9, -2}));  // set given, all invalid
    EXPECT_FALSE(rig.control.capture_displays({}, {0}, {}));       // would leave nothing
    EXPECT_EQ(rig.control.captured(), (std::vector<uint32_t>{0}));
    // Invalid additions keep what is captured, without restarting it.
    auto same = rig.control.capture_displays({5, -1}, {}, {});
    ASSERT_TRUE(same);
    EXPECT_EQ(same->displays, (std::vector<uint32_t>{0}));
    EXPECT_FALSE(same->switched);
    EXPECT_EQ(rig.starts.size(), 1u);
  }
  {
    Rig rig(5);
    rig.control.ensure_captured(0);
    auto three = rig.control.capture_displays({1, 2}, {}, {});
    ASSERT_TRUE(three);
    EXPECT_FALSE(three->switched);
    EXPECT_EQ(rig.settings->share.load(), 40u);
    // The current display 0 is last in this list but stays current, which the refused switch to it
    // below confirms.
    auto five = rig.control.capture_displays({}, {}, {4, 3, 2, 1, 0});
    ASSERT_TRUE(five);
    EXPECT_EQ(rig.settings->share.load(), 25u);
    // Several captured: switching to the current display still does nothing.
    EXPECT_FALSE(rig.control.switch_display(0));
    EXPECT_EQ(rig.control.captured().size(), 5u);
    // Current not among several: the first of the list becomes current, no switch sent.
    auto moved = rig.control.capture_displays({}, {}, {3, 4});
    ASSERT_TRUE(moved);
    EXPECT_FALSE(moved->switched);
    EXPECT_EQ(rig.control.current(), 3u);
  }
}

// A controller's lists can hold millions of entries (one message); each is
// looked at once, so lists that would take hours pairwise apply at once.
TEST(DisplayControl, LongListsApplyInOnePass) {
  Rig rig(4);
  rig.control.ensure_captured(0);
  std::vector<int32_t> add(2'000'000), sub(2'000'000);
  for (size_t i = 0; i < add.size(); ++i) {
    add[i] = static_cast<int32_t>(i % 5);       // 4 is out of range
    // Even positions remove display 2; odd ones hold numbers from -1 to -7, which name no display.
    // The additions cover 0 to 3, so 2 is both added and removed, and removal wins: {0, 1, 3} is
    // left.
    sub[i] = i % 2 == 0 ? 2 : static_cast<int32_t>(-1 - static_cast<int32_t>(i % 7));
  }
  auto change = rig.control.capture_displays(add, sub, {});
  ASSERT_TRUE(change);
  EXPECT_EQ(change->displays, (std::vector<uint32_t>{0, 1, 3}));
  EXPECT_EQ(rig.control.captured(), (std::vector<uint32_t>{0, 1, 3}));
  // Two million copies of one index must collapse to a single captured display.
  auto set = rig.control.capture_displays({}, {}, std::vector<int32_t>(2'000'000, 3));
  ASSERT_TRUE(set);
  EXPECT_EQ(set->displays, (std::vector<uint32_t>{3}));
  EXPECT_EQ(set->switched, 3u);
}

TEST(DisplayControl, Refresh) {
  Rig rig(3);
  ASSERT_TRUE(rig.control.capture_displays({}, {}, {0, 2}));
  // A new stream begins with refresh already set, so the flags are cleared first; otherwise the
  // checks could not tell which stream the call reached.
  for (auto& [d, f] : rig.starts) f->refresh = false;
  rig.control.refresh(2);
  EXPECT_FALSE(rig.flags_of_last_start(0)->refresh.load());
  EXPECT_TRUE(rig.flags_of_last_start(2)->refresh.load());
  rig.flags_of_last_start(2)->refresh = false;
  rig.control.refresh(-1);  // negative: every captured display
  EXPECT_TRUE(rig.flags_of_last_start(0)->refresh.load());
  EXPECT_TRUE(rig.flags_of_last_start(2)->refresh.load());
  for (auto& [d, f] : rig.starts) f->refresh = false;
  rig.control.refresh(1);  // not captured: every captured display
  EXPECT_TRUE(rig.flags_of_last_start(0)->refresh.load());
}

// A changed list stops the old streams even where the display itself stayed the same, and starts
// what remains anew.
TEST(DisplayControl, MonitorUnpluggedRestartsWhatRemains) {
  Rig rig(2);
  ASSERT_TRUE(rig.control.capture_displays({}, {}, {0, 1}));
  EXPECT_EQ(rig.settings->share.load(), 60u);
  auto first0 = rig.flags_of_last_start(0);
  auto first1 = rig.flags_of_last_start(1);
  EXPECT_FALSE(rig.control.displays_changed(rig.control.displays()));
  auto fresh = rig.control.displays();
  fresh[0].primary = false;  // not compared
  EXPECT_FALSE(rig.control.displays_changed(fresh));
  // An empty list is ignored instead of ending the capture.
  EXPECT_FALSE(rig.control.displays_changed({}));

  // Removes D1, the last display, so index 0 still names the same monitor.
  fresh.pop_back();
  auto change = rig.control.displays_changed(fresh);
  ASSERT_TRUE(change);
  EXPECT_EQ(change->before, 2u);
  EXPECT_EQ(change->after, 1u);
  EXPECT_TRUE(first0->stop.load());
  EXPECT_TRUE(first1->stop.load());
  EXPECT_EQ(rig.control.captured(), (std::vector<uint32_t>{0}));
  EXPECT_NE(rig.flags_of_last_start(0), first0);  // a new stream, not the old one
  EXPECT_EQ(rig.settings->share.load(), 100u);
  EXPECT_EQ(rig.control.current(), 0u);
}

// The primary mark moves to index 1 in the new list, so falling back to the first display instead
// of the primary would fail here.
TEST(DisplayControl, CurrentGoneFallsBackToPrimary) {
  Rig rig(3, 0);
  ASSERT_EQ(rig.control.switch_display(2), 2u);
  auto fresh = rig.control.displays();
  fresh.pop_back();
  fresh[0].primary = false;
  fresh[1].primary = true;
  ASSERT_TRUE(rig.control.displays_changed(fresh));
  EXPECT_EQ(rig.control.current(), 1u);
  EXPECT_EQ(rig.control.captured(), (std::vector<uint32_t>{1}));
}

}  // namespace
}  // namespace pemvo::rd_host
