// Clipboard sharing against another X client (xclip) on a display server
// started by the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "rd_host/clipboard.h"
#include "rd_host/session_devices.h"
#include "test_support/process.h"
#include "test_support/x_server.h"

namespace pemvo::rd_host {
namespace {

using namespace std::chrono_literals;
using test_support::run_command;

struct Received {
  std::mutex m;
  std::vector<std::string> texts;
  std::vector<std::string> take() {
    std::lock_guard lock(m);
    return std::exchange(texts, {});
  }
};

// The clipboard with a record of the sizes of the texts read from it, so a
// test can wait until the watcher has read a given text.
class ReadLog final : public platform::Clipboard {
 public:
  explicit ReadLog(std::unique_ptr<platform::Clipboard> inner) : inner_(std::move(inner)) {}
  std::optional<std::string> get_text() override {
    auto t = inner_->get_text();
    if (t) {
      std::lock_guard lock(m_);
      sizes_.push_back(t->size());
    }
    return t;
  }
  base::Status set_text(std::string text) override { return inner_->set_text(std::move(text)); }
  bool wait_read_of_size(size_t size, std::chrono::milliseconds limit) {
    for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
      {
        std::lock_guard lock(m_);
        if (std::find(sizes_.begin(), sizes_.end(), size) != sizes_.end()) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  std::unique_ptr<platform::Clipboard> inner_;
  std::mutex m_;
  std::vector<size_t> sizes_;
};

class ClipboardX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::have_program("xclip")) GTEST_SKIP() << "xclip is not installed";
    auto x = test_support::XServer::start_xvfb({.restartable = true});
    ASSERT_TRUE(x) << x.error().report();
    x_ = std::move(*x);
    auto clip = platform::open_x11_clipboard(x_->display());
    ASSERT_TRUE(clip) << clip.error().report();
    read_log_ = std::make_shared<ReadLog>(std::move(*clip));
    clipboard_ = read_log_;
  }
  void TearDown() override {
    watcher_.reset();
    std::this_thread::sleep_for(120ms);  // the watcher sees its stop flag
  }

  void copy_file(const std::string& path) {
    // xclip stays behind to serve the selection: keep it off our pipes.
    auto r = run_command({"sh", "-c", "DISPLAY=" + x_->display() + " xclip -selection clipboard -i \"$0\" >/dev/null 2>&1", path});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->exit_code, 0) << r->err;
  }
  void copy(const std::string& text) {
    const auto path = dir_ / "copy.txt";
    std::ofstream(path, std::ios::binary) << text;
    copy_file(path.string());
    // xclip takes the selection in its background child: wait until it has.
    for (int i = 0; i < 100 && paste() != text; ++i) std::this_thread::sleep_for(20ms);
  }
  std::string paste() {
    auto r = run_command({"env", "DISPLAY=" + x_->display(), "xclip", "-selection", "clipboard", "-o"});
    EXPECT_TRUE(r);
    return r ? r->out : "";
  }
  void start_watcher() {
    watcher_ = ClipboardWatcher::spawn(clipboard_, [this](std::string t) {
      std::lock_guard lock(received_.m);
      received_.texts.push_back(std::move(t));
      return true;
    }, 50ms);
  }
  // Waits (on a loaded machine the watcher's polls come late) until `n`
  // texts arrived and takes what came.
  std::vector<std::string> receive(size_t n, std::chrono::milliseconds limit = 10s) {
    for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
      if (std::lock_guard lock(received_.m); received_.texts.size() >= n) break;
      std::this_thread::sleep_for(20ms);
    }
    return received_.take();
  }
  // Whether nothing was sent since the last take: a fresh text copied now
  // must be the next and only thing the watcher sends, since it reads the
  // clipboard in order (no fixed wait that a slow poll could outlast).
  bool nothing_sent(const std::string& marker) {
    copy(marker);
    return receive(1) == std::vector<std::string>{marker};
  }

  test_support::TempDir dir_;
  std::unique_ptr<test_support::XServer> x_;
  std::shared_ptr<ReadLog> read_log_;
  std::shared_ptr<platform::Clipboard> clipboard_;
  std::unique_ptr<ClipboardWatcher> watcher_;
  Received received_;
};

TEST_F(ClipboardX11, BothWaysWithoutEcho) {
  copy("already there");
  start_watcher();
  EXPECT_TRUE(nothing_sent("first"));  // on the clipboard before sharing started

  copy("abc");
  EXPECT_EQ(receive(1), std::vector<std::string>{"abc"});
  copy("abc");
  EXPECT_TRUE(nothing_sent("second"));  // the same text again

  // Neither the controller's text nor the same text copied again goes back:
  // the next text sent is the one copied after them.
  watcher_->apply_remote("from the controller ✓");
  EXPECT_EQ(paste(), "from the controller ✓");
  copy("from the controller ✓");
  EXPECT_TRUE(nothing_sent("abd"));

  // Sharing switched off and on: the new watcher starts from what is there now.
  watcher_.reset();
  copy("while off");
  start_watcher();
  EXPECT_TRUE(nothing_sent("third"));
}

TEST_F(ClipboardX11, EightMebibytesIsTheLimit) {
  start_watcher();
  std::string big(kMaxClipboardText, 'x');
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('a' + i % 26);
  const auto path = (dir_ / "big.txt").string();
  std::ofstream(path, std::ios::binary) << big;
  copy_file(path);
  auto got = receive(1, 20s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), big.size());
  EXPECT_TRUE(got[0] == big);

  std::ofstream(path, std::ios::binary) << big << 'y';
  copy_file(path);
  // The watcher has read it (and must not send it) before the marker comes.
  ASSERT_TRUE(read_log_->wait_read_of_size(big.size() + 1, 20s));
  EXPECT_TRUE(nothing_sent("small"));  // one byte over the limit

  // Our own large text goes out in INCR steps.
  big[17] = '!';
  watcher_->apply_remote(big);
  const std::string pasted = paste();
  EXPECT_EQ(pasted.size(), big.size());
  EXPECT_TRUE(pasted == big);
  EXPECT_TRUE(nothing_sent("after"));
}

}  // namespace
}  // namespace pemvo::rd_host

namespace pemvo::rd_host {
namespace {

// Text the controller put on the clipboard stays there after its session
// has ended: the sessions share one clipboard owner that outlives them.
TEST_F(ClipboardX11, ControllerTextOutlivesTheSession) {
  auto devices = local_session_devices(x_->display());
  for (const std::string text : {"from the first session", "from the second"}) {
    auto handle = devices->start_clipboard([](std::string) { return true; });
    ASSERT_TRUE(handle) << handle.error().report();
    (*handle)->apply_remote(text);
    handle->reset();
    EXPECT_EQ(paste(), text);
  }
}

// The user's display server restarts while the host runs: the next
// session's clipboard works both ways on the new server. While the server
// is away, failing to reach it is logged at WARN once per outage.
TEST_F(ClipboardX11, NextSessionReachesARestartedDisplayServer) {
  base::log::Capture cap("rd_host::clipboard=warn");
  auto devices = local_session_devices(x_->display());
  auto session = [&](const std::string& from_controller, const std::string& copied) {
    Received got;
    auto handle = devices->start_clipboard([&got](std::string t) {
      std::lock_guard lock(got.m);
      got.texts.push_back(std::move(t));
      return true;
    });
    ASSERT_TRUE(handle) << handle.error().report();
    (*handle)->apply_remote(from_controller);
    EXPECT_EQ(paste(), from_controller);
    copy(copied);
    std::vector<std::string> sent;
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         sent.empty() && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(20ms);
      sent = got.take();
    }
    EXPECT_EQ(sent, std::vector<std::string>{copied});
  };
  const std::string warning = " WARN 連不上剪貼簿 error=無法連上 X 顯示伺服器 " + x_->display();
  const auto warnings = [&] {
    const auto lines = cap.lines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(warning); });
  };
  session("before the restart", "copied before");
  for (int outage = 1; outage <= 2; ++outage) {
    SCOPED_TRACE(outage);
    x_->kill_now();
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(devices->start_clipboard([](std::string) { return true; }));
    EXPECT_EQ(warnings(), outage) << cap.text();
    auto restarted = x_->restart();
    ASSERT_TRUE(restarted) << restarted.error().report();
    session("after restart " + std::to_string(outage), "copied after " + std::to_string(outage));
  }
  EXPECT_EQ(warnings(), 2) << cap.text();
}

}  // namespace
}  // namespace pemvo::rd_host
