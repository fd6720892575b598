// The approval box under Xvfb, answered through XTest (xdotool) as a person
// at the keyboard would.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "platform/approval_dialog.h"
#include "test_support/process.h"
#include "test_support/x_server.h"

namespace pemvo::platform {
namespace {

using namespace std::chrono_literals;

class ApprovalBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::have_program("xdotool")) GTEST_SKIP() << "xdotool missing";
    auto x = test_support::XServer::start_xvfb();
    ASSERT_TRUE(x.ok()) << x.error().report();
    x_ = std::move(*x);
    setenv("DISPLAY", x_->display().c_str(), 1);
  }
  void TearDown() override { unsetenv("DISPLAY"); }

  // The ids of the windows titled exactly `title` (xdotool reads both
  // WM_NAME and _NET_WM_NAME).
  std::string find(const std::string& title) {
    auto r = test_support::run_command({"xdotool", "search", "--name", "^" + title + "$"});
    return r.ok() ? r->out : "";
  }
  bool xdo(std::vector<std::string> argv) {
    argv.insert(argv.begin(), "xdotool");
    auto r = test_support::run_command(argv);
    return r.ok() && r->exit_code == 0;
  }
  template <class F>
  static bool eventually(F f) {
    for (int i = 0; i < 150; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return f();
  }

  std::unique_ptr<test_support::XServer> x_;
};

struct Answers {
  std::atomic<int> calls{0};
  std::atomic<bool> last{false};
  std::function<void(bool)> callback() {
    return [this](bool yes) {
      last = yes;
      ++calls;
    };
  }
};

TEST_F(ApprovalBoxTest, YesClickNoClickAndEnter) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> actions;  // %W: the window id
    bool want;
  };
  const Case cases[] = {
      {"yes", {{"mousemove", "--window", "%W", "295", "136"}, {"click", "1"}}, true},
      {"no", {{"mousemove", "--window", "%W", "395", "136"}, {"click", "1"}}, false},
      // No is the default: Enter refuses.
      {"enter", {{"mousemove", "--window", "%W", "100", "60"}, {"key", "Return"}}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string title = "pemvo 遠端連線要求 #00" + std::to_string(10 + n++);
    Answers a;
    auto box = show_approval_box(title, "controller（123）想要遠端控制這台電腦。\n\n允許連線嗎？", 60s, a.callback());
    ASSERT_TRUE(box.ok()) << box.error().report();
    const std::string id = std::to_string((*box)->window_id());
    ASSERT_TRUE(eventually([&] { return find(title).find(id) != std::string::npos; }));
    for (auto argv : c.actions) {
      for (auto& s : argv) {
        if (s == "%W") s = id;
      }
      ASSERT_TRUE(xdo(argv));
    }
    ASSERT_TRUE(eventually([&] { return a.calls.load() == 1; }));
    EXPECT_EQ(a.last.load(), c.want);
    EXPECT_EQ((*box)->answer(), c.want);
    EXPECT_TRUE(eventually([&] { return find(title).empty(); })) << "the box is still shown";
  }
}

TEST_F(ApprovalBoxTest, TimeLimitAndEarlyCloseRemoveTheWindow) {
  Answers a;
  auto box = show_approval_box("pemvo 遠端連線要求 #0007", "text", 300ms, a.callback());
  ASSERT_TRUE(box.ok());
  ASSERT_TRUE(eventually([&] { return a.calls.load() == 1; }));
  EXPECT_FALSE(a.last.load());
  EXPECT_EQ((*box)->answer(), false);
  EXPECT_TRUE(eventually([&] { return find("pemvo 遠端連線要求 #0007").empty(); }));

  // Dropped before an answer (the login ended another way): gone at once,
  // and the callback is never called.
  Answers b;
  auto other = show_approval_box("pemvo 遠端連線要求 #0008", "text", 60s, b.callback());
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(eventually([&] { return !find("pemvo 遠端連線要求 #0008").empty(); }));
  other->reset();
  EXPECT_TRUE(eventually([&] { return find("pemvo 遠端連線要求 #0008").empty(); }));
  EXPECT_EQ(b.calls.load(), 0);
}

// The question's Chinese comes out as its own glyphs. A bare X server's core
// fonts have none and draw every such character as the same empty box, so
// two texts of equal length would then look alike.
TEST_F(ApprovalBoxTest, ChineseTextIsDrawnWithItsOwnGlyphs) {
  if (!test_support::have_program("import")) GTEST_SKIP() << "import (ImageMagick) missing";
  constexpr size_t kW = 460, kH = 170, kTextRows = 110;  // the box and the area above its buttons
  auto dark = [&](const std::string& gray) {
    size_t n = 0;
    for (size_t i = 0; i < kW * kTextRows && i < gray.size(); ++i) n += static_cast<uint8_t>(gray[i]) < 128;
    return n;
  };
  // The text area of a box showing `text`, 8-bit grey, row by row.
  auto shot = [&](const std::string& title, const std::string& text) {
    std::string gray;
    auto box = show_approval_box(title, text, 60s, [](bool) {});
    if (!box.ok()) return gray;
    const std::string id = std::to_string((*box)->window_id());
    eventually([&] {
      if (find(title).find(id) == std::string::npos) return false;
      auto r = test_support::run_command({"import", "-window", id, "-depth", "8", "gray:-"});
      if (!r.ok() || r->out.size() != kW * kH) return false;
      gray = r->out;
      return dark(gray) > 0;
    });
    return gray;
  };
  const std::string a = shot("pemvo 遠端連線要求 #0021", "允許連線嗎？");
  const std::string b = shot("pemvo 遠端連線要求 #0022", "想要遠端控制");
  ASSERT_EQ(a.size(), kW * kH);
  ASSERT_EQ(b.size(), kW * kH);
  // Six 14-pixel characters leave well over a hundred dark pixels each.
  EXPECT_GT(dark(a), 100u);
  EXPECT_GT(dark(b), 100u);
  EXPECT_TRUE(a.compare(0, kW * kTextRows, b, 0, kW * kTextRows) != 0) << "both texts drawn as the same boxes";
}

TEST(ApprovalBox, NoDisplayIsRefused) {
  const char* saved = std::getenv("DISPLAY");
  std::string keep = saved ? saved : "";
  unsetenv("DISPLAY");
  auto box = show_approval_box("t", "x", 1s, [](bool) {});
  EXPECT_FALSE(box.ok());
  if (saved) setenv("DISPLAY", keep.c_str(), 1);
}

}  // namespace
}  // namespace pemvo::platform
