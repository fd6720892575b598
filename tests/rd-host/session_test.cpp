// Whole sessions on loopback: the host registered with the stand-in ID
// server, reached by the LAN road or through the stand-in relay, and the
// scripted controller (tests/fixtures/rd/controller.py) on the other end.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/log.h"
#include "rd_host/color.h"
#include "rd_host/host.h"
#include "rd_host/identity.h"
#include "rd_host/session.h"
#include "rd_host/session_devices.h"
#include "rd_proto/rd.h"
#include "test_support/fixture_process.h"
#include "test_support/process.h"
#include "test_support/video.h"
#include "test_support/x_server.h"
#include "session_fixture.h"

namespace pemvo::rd_host {
namespace {

using namespace session_testing;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::FixtureProcess;
using Json = FixtureProcess::Json;

TEST(Session, PasswordLoginOnBothRoadsThenProbeEchoAndClose) {
  SessionFixture f;
  ASSERT_TRUE(f.host);
  for (const std::string road : {"lan", "relay"}) {
    SCOPED_TRACE(road);
    auto c = f.connect(road);
    ASSERT_TRUE(c);
    auto sid = c->wait_for("signed_id", 10s);
    ASSERT_TRUE(sid);
    EXPECT_TRUE((*sid)["ok"]);
    EXPECT_EQ((*sid)["id"], f.identity().id);
    ASSERT_TRUE(c->wait(is_msg("hash"), 10s));
    login(*c, f.identity().password, "Alice");
    Json peer;
    auto answer = login_answer(*c, &peer);
    ASSERT_EQ(answer, "") << f.cap.text();
    EXPECT_EQ(peer["platform"], "Windows");
    EXPECT_EQ(peer["hostname"], "test-host");
    EXPECT_EQ(peer["version"], "1.4.4");
    EXPECT_TRUE(peer["encoding"]["h264"]);
    EXPECT_TRUE(peer["encoding"]["av1"]);
    EXPECT_TRUE(wait_log(f.cap, "RD 登入成功 peer=Alice（123456789）", 2s)) << f.cap.text();

    // The host's probe, then our TestDelay comes back with all four values.
    auto probe = c->wait(is_msg("test_delay"), 5s);
    ASSERT_TRUE(probe);
    EXPECT_FALSE((*probe)["body"]["test_delay"].value("from_client", false));
    c->send({{"cmd", "test_delay"}, {"time", 424242}, {"last_delay", 17}, {"target_bitrate", 900}});
    auto echo = c->wait(
        [](const Json& e) {
          return e.value("kind", "") == "test_delay" && e["body"]["test_delay"].value("from_client", false);
        },
        5s);
    ASSERT_TRUE(echo);
    EXPECT_EQ((*echo)["body"]["test_delay"]["time"], "424242");
    EXPECT_EQ((*echo)["body"]["test_delay"]["last_delay"], 17);
    EXPECT_EQ((*echo)["body"]["test_delay"]["target_bitrate"], 900);

    c->send({{"cmd", "close_reason"}, {"text", "bye"}});
    EXPECT_TRUE(ended(*c));
    EXPECT_TRUE(wait_log(f.cap, "RD 連線結束 peer=Alice（123456789） route=" + road, 5s)) << f.cap.text();
  }
}

TEST(Session, FailedAnswersKeepTheSessionUntilTheThirdFailure) {
  SessionFixture f;
  ASSERT_TRUE(f.host);
  auto c = f.connect("lan");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->wait(is_msg("hash"), 10s));
  login(*c, "");
  EXPECT_EQ(login_answer(*c), "Empty Password");
  login(*c, "wrong-1");
  EXPECT_EQ(login_answer(*c), "Wrong Password");
  // 31 bytes: wrong whatever they hold.
  c->send({{"cmd", "login"}, {"password_hex", std::string(62, 'a')}, {"my_id", "123456789"}});
  EXPECT_EQ(login_answer(*c), "Wrong Password");
  login(*c, "wrong-3", "Bob");
  EXPECT_EQ(login_answer(*c), "Wrong Password");
  EXPECT_TRUE(ended(*c));
  EXPECT_TRUE(wait_log(f.cap, "error=Bob（123456789） 密碼錯誤 3 次", 5s)) << f.cap.text();
  EXPECT_TRUE(f.cap.contains("RD 密碼錯誤 peer=Bob（123456789） tries=3"));
}

// With every place for connections not logged in taken, a further one is
// closed before the key exchange; the place comes back once the login is
// decided, and the refusal is logged once.
TEST(Session, ConnectionsNotLoggedInAreCapped) {
  SessionFixture f([](SessionOptions& o) { o.guard = std::make_shared<LoginGuard>(1); });
  ASSERT_TRUE(f.host);
  auto waiting = f.connect("lan");
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(waiting->wait(is_msg("hash"), 10s));
  for (int i = 0; i < 2; ++i) {
    auto refused = f.connect("lan");
    ASSERT_TRUE(refused);
    auto closed = refused->wait_for("error", 10s);  // closed before the host's first message
    ASSERT_TRUE(closed);
    EXPECT_EQ((*closed)["error"], "first message is not SignedId");
  }
  EXPECT_TRUE(wait_log(f.cap, "RD 未登入的連線太多，關掉新來的 limit=1", 5s)) << f.cap.text();
  login(*waiting, f.identity().password);
  EXPECT_EQ(login_answer(*waiting), "");
  auto next = f.connect("lan");
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->wait(is_msg("hash"), 10s));
  const std::string text = f.cap.text();
  EXPECT_EQ(text.find("未登入的連線太多"), text.rfind("未登入的連線太多")) << text;
}

// The code of `secret` at the Unix time `at` (by default the fake clock's
// start), from an implementation apart from ours.
std::string oathtool_code(const std::string& secret, int64_t at = base::FakeClock().unix_seconds()) {
  auto r = test_support::run_command({"oathtool", "--totp", "-b", "-N", "@" + std::to_string(at), secret});
  if (!r.ok()) return "";
  std::string out = r->out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(Session, TotpSecondFactorAndReplayRefused) {
  if (!test_support::have_program("oathtool")) GTEST_SKIP() << "oathtool missing";
  // The host's calendar stands still, so the code stays the same step
  // however slowly the test runs.
  base::FakeClock clock;
  SessionFixture f([&](SessionOptions& o) { o.clock = &clock; });
  ASSERT_TRUE(f.host);
  const std::string secret = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
  f.edit_identity([&](Identity& i) { i.totp = secret; });

  auto c = f.connect("relay");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->wait(is_msg("hash"), 10s));
  login(*c, f.identity().password);
  EXPECT_EQ(login_answer(*c), "2FA Required");
  c->send({{"cmd", "auth_2fa"}, {"code", "000000x"}});
  EXPECT_EQ(login_answer(*c), "Wrong 2FA Code");
  const std::string code = oathtool_code(secret);
  ASSERT_EQ(code.size(), 6u);
  c->send({{"cmd", "auth_2fa"}, {"code", " " + code.substr(0, 3) + " " + code.substr(3) + " "}});
  Json peer;
  EXPECT_EQ(login_answer(*c, &peer), "") << f.cap.text();
  EXPECT_EQ(peer["platform"], "Windows");
  EXPECT_TRUE(wait_log(f.cap, "RD 兩步驟驗證通過", 2s));

  // The same step again, in another session: refused; two more failures
  // (one password, one code) end it with the code's text.
  auto d = f.connect("lan");
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->wait(is_msg("hash"), 10s));
  login(*d, "nope", "Eve");
  EXPECT_EQ(login_answer(*d), "Wrong Password");
  login(*d, f.identity().password, "Eve");
  EXPECT_EQ(login_answer(*d), "2FA Required");
  d->send({{"cmd", "auth_2fa"}, {"code", code}});
  EXPECT_EQ(login_answer(*d), "Wrong 2FA Code");
  d->send({{"cmd", "auth_2fa"}, {"code", "12345"}});
  EXPECT_EQ(login_answer(*d), "Wrong 2FA Code");
  EXPECT_TRUE(ended(*d));
  EXPECT_TRUE(wait_log(f.cap, "error=Eve（123456789） 密碼或兩步驟驗證碼錯誤 3 次", 5s)) << f.cap.text();
}

// Two-factor turned on while the host runs survives an ID change forced by
// the ID server: the file keeps the secret under the new ID, and a login
// still has to give the code.
TEST(Session, SecondFactorSurvivesAForcedIdChange) {
  SessionFixture f;
  ASSERT_TRUE(f.host);
  const std::string secret = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
  f.edit_identity([&](Identity& i) { i.totp = secret; });
  const std::string first_id = f.identity().id;
  // The next key registration is refused as taken, the one after accepted.
  ASSERT_TRUE(f.id_server->command({{"cmd", "pk_results"}, {"results", {3, 0}}}));
  ASSERT_TRUE(f.id_server->wait(
      [](const Json& e) { return e.value("ev", "") == "pk_answered" && e.value("result", -1) == 3; }, 10s));
  Identity changed = f.identity();
  for (const auto limit = std::chrono::steady_clock::now() + 10s;
       changed.id == first_id && std::chrono::steady_clock::now() < limit; changed = f.identity()) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(changed.id, first_id) << f.cap.text();
  EXPECT_EQ(changed.totp, secret);

  auto c = f.connect("relay");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->wait(is_msg("hash"), 10s));
  login(*c, changed.password);
  EXPECT_EQ(login_answer(*c), "2FA Required");
}

TEST(Session, ClickApprovalAcceptedRefusedAndBoth) {
  SessionFixture f;
  ASSERT_TRUE(f.host);
  f.edit_identity([](Identity& i) { i.approve = "click"; });

  // Accepted: even a right password gets "No Password Access" first, and a
  // second request while the box is up starts no second box.
  auto c = f.connect("lan");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->wait(is_msg("hash"), 10s));
  login(*c, f.identity().password, "Carol");
  EXPECT_EQ(login_answer(*c), "No Password Access");
  auto first = f.approvals.wait_started(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->request.controller_id, "123456789");
  EXPECT_EQ(first->request.controller_name, "Carol");
  login(*c, "", "Carol");
  EXPECT_EQ(login_answer(*c), "No Password Access");
  EXPECT_EQ(f.approvals.count(), 1u);
  FakeApprovals::answer(first, true);
  Json peer;
  EXPECT_EQ(login_answer(*c, &peer), "");
  EXPECT_TRUE(wait_log(f.cap, "RD 連線要求：這台按了接受 peer=Carol（123456789）", 2s));
  c->send({{"cmd", "close"}});
  EXPECT_TRUE(ended(*c));

  // Refused: the answer, then the end.
  auto d = f.connect("relay");
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->wait(is_msg("hash"), 10s));
  login(*d, "", "Dan");
  EXPECT_EQ(login_answer(*d), "No Password Access");
  auto second = f.approvals.wait_started(2);
  ASSERT_TRUE(second);
  FakeApprovals::answer(second, false);
  EXPECT_EQ(login_answer(*d), "對方沒有接受這次連線（按了拒絕或沒有人回應）");
  EXPECT_TRUE(ended(*d));
  EXPECT_TRUE(wait_log(f.cap, "error=Dan（123456789） 的連線要求沒有被接受", 5s)) << f.cap.text();

  // Both: an empty password asks the box; the right password then logs in
  // and the box is closed, its answer never used.
  f.edit_identity([](Identity& i) { i.approve = "both"; });
  auto e = f.connect("lan");
  ASSERT_TRUE(e) << f.cap.text();
  ASSERT_TRUE(e->wait(is_msg("hash"), 10s));
  login(*e, "", "Erin");
  auto third = f.approvals.wait_started(3);
  ASSERT_TRUE(third);
  login(*e, f.identity().password, "Erin");
  EXPECT_EQ(login_answer(*e), "");
  // The box is dropped on the session's job thread.
  EXPECT_TRUE(third->wait_dropped(10s));
}

TEST(Session, UnsealedRoadsAndLoginBeforeTheKey) {
  SessionFixture f;
  ASSERT_TRUE(f.host);
  const std::string unsealed = "控制端沒有驗證這台的金鑰，這條連線不加密";
  {
    auto c = f.connect("lan", "empty_pk");
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->wait(is_msg("hash"), 10s));
    EXPECT_TRUE(wait_log(f.cap, unsealed, 2s));
    login(*c, f.identity().password);
    EXPECT_EQ(login_answer(*c), "");
  }
  {
    auto c = f.connect("relay", "empty_frame");
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->wait(is_msg("hash"), 10s));
    login(*c, f.identity().password);
    EXPECT_EQ(login_answer(*c), "");
    // Still the one line of the first session.
    const std::string text = f.cap.text();
    EXPECT_EQ(text.find(unsealed), text.rfind(unsealed));
  }
  {
    // A LoginRequest in place of the key is the first login request; its
    // digest was made before the challenge existed.
    auto c = f.connect("lan", "login_first", {"--early-password", f.identity().password});
    ASSERT_TRUE(c);
    EXPECT_EQ(login_answer(*c), "Wrong Password");
  }
}

TEST(Session, TamperedSealedFrameEndsTheSession) {
  SessionFixture f;
  ASSERT_TRUE(f.host);
  auto c = f.connect("lan");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->wait(is_msg("hash"), 10s));
  login(*c, f.identity().password, "Mallory");
  ASSERT_EQ(login_answer(*c), "");
  c->send({{"cmd", "tamper"}});
  EXPECT_TRUE(ended(*c));
  EXPECT_TRUE(wait_log(f.cap, "RD 連線結束 error=decryption error route=lan", 5s)) << f.cap.text();
}

// An X server of the test's own as the host's screen.
class XDisplay {
 public:
  explicit XDisplay(const test_support::XvfbOptions& options = {}) {
    auto x = test_support::XServer::start_xvfb(options);
    EXPECT_TRUE(x.ok()) << (x.ok() ? "" : x.error().report());
    if (!x.ok()) return;
    x_ = std::move(*x);
    setenv("DISPLAY", x_->display().c_str(), 1);
  }
  ~XDisplay() { unsetenv("DISPLAY"); }
  bool ok() const { return x_ != nullptr; }
  const std::string& name() const { return x_->display(); }

 private:
  std::unique_ptr<test_support::XServer> x_;
};

std::string xdotool(std::vector<std::string> argv) {
  argv.insert(argv.begin(), "xdotool");
  auto r = test_support::run_command(argv);
  return r.ok() && r->exit_code == 0 ? r->out : "";
}

// The box of the approval, found by its title; empty when none is shown.
std::string approval_window() {
  std::string out = xdotool({"search", "--name", "^pemvo 遠端連線要求 #[0-9]{4}$"});
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string wait_approval_window() {
  for (int i = 0; i < 250; ++i) {
    std::string w = approval_window();
    if (!w.empty()) return w;
    std::this_thread::sleep_for(20ms);
  }
  return "";
}

TEST(Session, ClickApprovalThroughTheDialogUnderXvfb) {
  if (!test_support::have_program("xdotool")) GTEST_SKIP() << "xdotool missing";
  XDisplay x;
  ASSERT_TRUE(x.ok());
  SessionFixture f([](SessionOptions& o) { o.approver = dialog_approver(); });
  ASSERT_TRUE(f.host);
  f.edit_identity([](Identity& i) { i.approve = "click"; });
  struct Case {
    const char* road;
    const char* button_x;  // Yes at 295, No at 395 (window coordinates)
    bool yes;
  };
  for (const Case c : {Case{"lan", "295", true}, Case{"relay", "395", false}}) {
    SCOPED_TRACE(c.road);
    auto ctl = f.connect(c.road);
    ASSERT_TRUE(ctl);
    ASSERT_TRUE(ctl->wait(is_msg("hash"), 10s));
    login(*ctl, "", "Frank");
    EXPECT_EQ(login_answer(*ctl), "No Password Access");
    const std::string w = wait_approval_window();
    ASSERT_FALSE(w.empty());
    xdotool({"mousemove", "--window", w, c.button_x, "136"});
    xdotool({"click", "1"});
    if (c.yes) {
      EXPECT_EQ(login_answer(*ctl), "");
      EXPECT_TRUE(wait_log(f.cap, "RD 連線要求：這台按了接受 peer=Frank（123456789）", 2s));
      ctl->send({{"cmd", "close"}});
    } else {
      EXPECT_EQ(login_answer(*ctl), "對方沒有接受這次連線（按了拒絕或沒有人回應）");
    }
    EXPECT_TRUE(ended(*ctl));
    EXPECT_TRUE(approval_window().empty());
  }

  // Mode both: the box is up, the password logs in, the box goes away.
  f.edit_identity([](Identity& i) { i.approve = "both"; });
  auto ctl = f.connect("lan");
  ASSERT_TRUE(ctl);
  ASSERT_TRUE(ctl->wait(is_msg("hash"), 10s));
  login(*ctl, "", "Gina");
  ASSERT_FALSE(wait_approval_window().empty());
  login(*ctl, f.identity().password, "Gina");
  EXPECT_EQ(login_answer(*ctl), "");
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = approval_window().empty();
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << "the box outlived the login";
}

TEST(Session, VideoFramesOfTheScreenUnderXvfb) {
  XDisplay x;
  ASSERT_TRUE(x.ok());
  SessionFixture f([](SessionOptions& o) { o.video = default_video_hooks(); });
  ASSERT_TRUE(f.host);
  auto c = f.connect("lan");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->wait(is_msg("hash"), 10s));
  c->send({{"cmd", "login"},
           {"password", f.identity().password},
           {"my_id", "123456789"},
           {"option", {{"supported_decoding", {{"ability_h264", 1}}}}}});
  Json peer;
  ASSERT_EQ(login_answer(*c, &peer), "");
  ASSERT_EQ(peer["displays"].size(), 1u) << peer.dump();
  EXPECT_GT(peer["displays"][0]["width"].get<int>(), 0);
  EXPECT_TRUE(wait_log(f.cap, "RD 畫面編碼 peer=123456789 codec=H264", 2s)) << f.cap.text();
  auto frame = c->wait(is_msg("video_frame"), 15s);
  ASSERT_TRUE(frame) << f.cap.text();
  const Json& vf = (*frame)["body"]["video_frame"];
  ASSERT_TRUE(vf.contains("h264s")) << vf.dump();
  EXPECT_TRUE(vf["h264s"]["frames"][0].value("key", false));
  EXPECT_GT(vf["h264s"]["frames"][0]["data"].get<int>(), 0);

  // The static screen sends nothing more until a refresh asks for a key frame.
  Json refresh = Json::parse(R"({"misc": {"refresh_video": true}})");
  c->send({{"cmd", "send"}, {"message", refresh}});
  auto again = c->wait(is_msg("video_frame"), 10s);
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)["body"]["video_frame"]["h264s"]["frames"][0].value("key", false));
  c->send({{"cmd", "close_reason"}, {"text", ""}});
  EXPECT_TRUE(ended(*c));
}

// What the test draws, kept beside the screen so the decoded pictures can be
// held against it.
struct Scene {
  uint32_t width, height;
  platform::CapturedFrame bgra;
  Scene(uint32_t w, uint32_t h) : width(w), height(h) {
    bgra.width = w;
    bgra.height = h;
    bgra.data.assign(size_t{w} * h * 4, 0);
  }
  void fill(test_support::XPainter& p, int x, int y, uint32_t w, uint32_t h, uint32_t rgb) {
    ASSERT_TRUE(p.fill(x, y, w, h, rgb).ok());
    for (uint32_t row = 0; row < h; ++row) {
      for (uint32_t col = 0; col < w; ++col) {
        uint8_t* px = &bgra.data[((size_t{row} + y) * width + col + x) * 4];
        px[0] = rgb & 0xFF;
        px[1] = (rgb >> 8) & 0xFF;
        px[2] = (rgb >> 16) & 0xFF;
      }
    }
  }
  std::vector<uint8_t> i420() const {
    I420 p = to_i420(bgra, 1, width, height);
    std::vector<uint8_t> out = p.y;
    out.insert(out.end(), p.u.begin(), p.u.end());
    out.insert(out.end(), p.v.begin(), p.v.end());
    return out;
  }
};

// Mean Y, U, V of a 16×16 block (even corner) of an I420 picture.
std::array<int, 3> yuv_at(const std::vector<uint8_t>& pic, uint32_t w, uint32_t h, uint32_t x, uint32_t y) {
  const uint8_t* u = pic.data() + size_t{w} * h;
  const uint8_t* v = u + size_t{w / 2} * (h / 2);
  int sy = 0, su = 0, sv = 0;
  for (uint32_t r = 0; r < 16; ++r) {
    for (uint32_t c = 0; c < 16; ++c) sy += pic[size_t{y + r} * w + x + c];
  }
  for (uint32_t r = 0; r < 8; ++r) {
    for (uint32_t c = 0; c < 8; ++c) {
      su += u[size_t{y / 2 + r} * (w / 2) + x / 2 + c];
      sv += v[size_t{y / 2 + r} * (w / 2) + x / 2 + c];
    }
  }
  return {sy / 256, su / 64, sv / 64};
}

// The whole road of the pictures: the screen of a private X server, drawn on
// and changed during the session, reaches the controller through the relay
// as H.264 VideoFrames that a stock decoder turns back into that screen.
TEST(Session, VideoFramesThroughTheRelayDecodeToTheDrawnScreen) {
  if (!test_support::have_program("ffmpeg") || !test_support::have_program("ffprobe")) {
    GTEST_SKIP() << "ffmpeg or ffprobe missing";
  }
  constexpr uint32_t W = 640, H = 480;
  XDisplay x(test_support::XvfbOptions{W, H, true});
  ASSERT_TRUE(x.ok());
  auto painter = test_support::XPainter::connect(x.name());
  ASSERT_TRUE(painter.ok()) << painter.error().report();
  Scene scene(W, H);
  scene.fill(**painter, 0, 0, W, H, 0x000000);
  scene.fill(**painter, 64, 48, 160, 120, 0xFF0000);
  scene.fill(**painter, 320, 240, 200, 160, 0xFFFFFF);
  const auto first_scene = scene.i420();

  test_support::TempDir dir;
  const auto stream = dir / "session.h264";
  SessionFixture f([](SessionOptions& o) { o.video = default_video_hooks(); });
  ASSERT_TRUE(f.host);
  auto c = f.connect("relay", "seal", {"--video-out", stream.string()});
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->wait(is_msg("hash"), 10s));
  c->send({{"cmd", "login"},
           {"password", f.identity().password},
           {"my_id", "123456789"},
           {"option", {{"supported_decoding", {{"ability_h264", 1}}}}}});
  ASSERT_EQ(login_answer(*c), "");

  // Pictures received so far, one per VideoFrame entry, with their key flags.
  auto pictures = [&] {
    std::vector<bool> keys;
    for (const Json& e : c->all(is_msg("video_frame"))) {
      const Json& vf = e["body"]["video_frame"];
      EXPECT_TRUE(vf.contains("h264s")) << vf.dump();
      if (!vf.contains("h264s")) continue;
      for (const Json& fr : vf["h264s"]["frames"]) keys.push_back(fr.value("key", false));
    }
    return keys;
  };
  auto wait_pictures = [&](size_t n, bool key = false) {
    auto done = [&] {
      const auto keys = pictures();
      if (keys.size() < n) return false;
      return !key || std::find(keys.begin() + static_cast<ptrdiff_t>(n - 1), keys.end(), true) != keys.end();
    };
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    return done();
  };
  ASSERT_TRUE(wait_pictures(1)) << f.cap.text();

  // Two changes while the session runs, each waited for, then a refresh.
  size_t seen = pictures().size();
  scene.fill(**painter, 400, 60, 96, 64, 0x0000FF);
  const auto second_scene = scene.i420();
  ASSERT_TRUE(wait_pictures(seen + 1));
  seen = pictures().size();
  scene.fill(**painter, 96, 300, 128, 96, 0x00FF00);
  const auto third_scene = scene.i420();
  ASSERT_TRUE(wait_pictures(seen + 1));
  const size_t before_refresh = pictures().size();
  c->send({{"cmd", "send"}, {"message", Json::parse(R"({"misc": {"refresh_video": true}})")}});
  ASSERT_TRUE(wait_pictures(before_refresh + 1, true));
  c->send({{"cmd", "close_reason"}, {"text", ""}});
  ASSERT_TRUE(ended(*c));
  const std::vector<bool> keys = pictures();

  // The decoder sees exactly the pictures that were sent, keyed alike.
  auto probe = test_support::run_command({"ffprobe", "-v", "error", "-f", "h264", "-show_entries", "frame=key_frame",
                                          "-of", "csv=p=0", stream.string()});
  ASSERT_TRUE(probe.ok());
  ASSERT_EQ(probe->exit_code, 0) << probe->err;
  std::vector<bool> probed;
  std::istringstream lines(probe->out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) probed.push_back(line[0] == '1');
  }
  EXPECT_EQ(probed, keys);
  ASSERT_GE(keys.size(), 4u);
  EXPECT_TRUE(keys.front());
  EXPECT_TRUE(keys.back());  // the refresh
  EXPECT_NE(std::find(keys.begin(), keys.end(), false), keys.end()) << "no picture was sent as a change";

  // Flat colours come back nearly exact (above 60 dB); the scenes differ
  // from each other by only a small rectangle (about 31 dB apart), so the
  // floor sits well above that.
  constexpr double kSame = 45.0;
  auto decoded = test_support::ffmpeg_decode_i420(stream, W, H);
  ASSERT_TRUE(decoded.ok()) << decoded.error().report();
  ASSERT_EQ(decoded->size(), keys.size());
  EXPECT_GT(test_support::psnr(decoded->front(), first_scene), kSame);
  auto shows = [&](const std::vector<uint8_t>& want) {
    return [&want](const std::vector<uint8_t>& pic) { return test_support::psnr(pic, want) > kSame; };
  };
  const auto changes = std::span(*decoded).subspan(1, before_refresh - 1);
  EXPECT_TRUE(std::any_of(changes.begin(), changes.end(), shows(second_scene)));
  EXPECT_TRUE(std::any_of(changes.begin(), changes.end(), shows(third_scene)));
  const auto& last = decoded->back();
  EXPECT_GT(test_support::psnr(last, third_scene), kSame);
  // The drawn colours themselves: red, white, black, blue, green.
  const struct {
    uint32_t x, y;
    std::array<int, 3> yuv;
  } spots[] = {{128, 96, {82, 90, 240}},  {400, 300, {235, 128, 128}}, {16, 16, {16, 128, 128}},
               {432, 80, {41, 240, 110}}, {144, 336, {145, 54, 34}}};
  for (const auto& s : spots) {
    const auto got = yuv_at(last, W, H, s.x, s.y);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], s.yuv[i], 4) << "at " << s.x << "," << s.y << " plane " << i;
  }
}

// Display handling of the session against streams the test drives by hand.
struct FakeScreens {
  std::mutex mu;
  std::vector<CaptureDisplay> list;
  std::vector<std::pair<uint32_t, std::shared_ptr<StreamFlags>>> started;
  std::map<uint32_t, VideoSink> sinks;

  VideoHooks hooks() {
    VideoHooks h;
    h.list = [this](VideoCodec) {
      std::lock_guard lk(mu);
      return list;
    };
    h.start = [this](uint32_t d, VideoCodec, std::shared_ptr<VideoSettings>, std::shared_ptr<StreamFlags> flags,
                     VideoSink sink) -> base::Result<base::OwnedThread> {
      std::lock_guard lk(mu);
      started.emplace_back(d, flags);
      sinks[d] = std::move(sink);
      return base::OwnedThread();
    };
    return h;
  }
  bool push(uint32_t d, uint8_t marker) {
    VideoSink sink;
    {
      std::lock_guard lk(mu);
      sink = sinks[d];
    }
    return sink && sink(EncodedPacket{{0, 0, 0, 1, marker}, 5, true, false}, base::CancelToken());
  }
  std::vector<uint32_t> running() {
    std::lock_guard lk(mu);
    std::vector<uint32_t> out;
    for (auto& [d, f] : started) {
      if (!f->stop.load()) out.push_back(d);
    }
    return out;
  }
};

CaptureDisplay display(int32_t x, uint64_t w, bool primary, std::string name) {
  CaptureDisplay d;
  d.name = std::move(name);
  d.x = x;
  d.width = w;
  d.height = 600;
  d.primary = primary;
  return d;
}

TEST(Session, DisplaySwitchCaptureSetAndMonitorChange) {
  auto screens = std::make_shared<FakeScreens>();
  screens->list = {display(0, 800, false, "left"), display(800, 1024, true, "right")};
  SessionFixture f([&](SessionOptions& o) { o.video = screens->hooks(); });
  ASSERT_TRUE(f.host);
  auto c = f.connect("lan");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->wait(is_msg("hash"), 10s));
  login(*c, f.identity().password);
  Json peer;
  ASSERT_EQ(login_answer(*c, &peer), "");
  ASSERT_EQ(peer["displays"].size(), 2u);
  EXPECT_EQ(peer["current_display"], 1);  // the primary one
  EXPECT_EQ(peer["displays"][1]["x"], 800);
  EXPECT_EQ(peer["displays"][1]["name"], "right");
  EXPECT_EQ(peer["displays"][1]["online"], true);
  EXPECT_EQ(peer["displays"][1]["scale"], 1.0);
  for (int i = 0; i < 100 && screens->running() != std::vector<uint32_t>{1}; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(screens->running(), std::vector<uint32_t>{1});

  // A packet of the captured display is forwarded as one VideoFrame.
  ASSERT_TRUE(screens->push(1, 0xAA));
  auto vf = c->wait(is_msg("video_frame"), 5s);
  ASSERT_TRUE(vf);
  EXPECT_EQ((*vf)["body"]["video_frame"]["display"], 1);
  EXPECT_EQ((*vf)["body"]["video_frame"]["h264s"]["frames"][0]["data"], 5);

  // Switch to display 0: answered with its geometry, display 1 stopped, and
  // a late packet of display 1 is dropped.
  c->send({{"cmd", "send"}, {"message", Json::parse(R"({"misc": {"switch_display": {"display": 0}}})")}});
  auto sw = c->wait(is_msg("misc"), 5s);
  ASSERT_TRUE(sw);
  EXPECT_EQ((*sw)["body"]["misc"]["switch_display"].value("display", 0), 0);
  EXPECT_EQ((*sw)["body"]["misc"]["switch_display"]["width"], 800);
  EXPECT_TRUE(wait_log(f.cap, "RD 切換螢幕 display=0 name=left", 2s));
  EXPECT_EQ(screens->running(), std::vector<uint32_t>{0});
  screens->push(1, 0xBB);
  ASSERT_TRUE(screens->push(0, 0xCC));
  auto next = c->wait(is_msg("video_frame"), 5s);
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["body"]["video_frame"].value("display", 0), 0) << next->dump();

  // Capture both: no switch, both run.
  c->send({{"cmd", "send"}, {"message", Json::parse(R"({"misc": {"capture_displays": {"set": [1, 0, 7]}}})")}});
  EXPECT_TRUE(wait_log(f.cap, "RD 擷取的螢幕 displays=0, 1", 2s)) << f.cap.text();
  EXPECT_EQ(screens->running(), (std::vector<uint32_t>{0, 1}));

  // The second monitor goes away: the next probe announces one display and
  // the remaining stream is restarted.
  {
    std::lock_guard lk(screens->mu);
    screens->list.pop_back();
  }
  auto announce = c->wait(is_msg("peer_info"), 5s);
  ASSERT_TRUE(announce);
  EXPECT_EQ((*announce)["body"]["peer_info"]["displays"].size(), 1u);
  EXPECT_EQ((*announce)["body"]["peer_info"]["platform"], "Windows");
  EXPECT_FALSE((*announce)["body"]["peer_info"].contains("hostname"));
  EXPECT_TRUE(wait_log(f.cap, "RD 螢幕清單變了 before=2 after=1", 2s));
  EXPECT_EQ(screens->running(), std::vector<uint32_t>{0});
  c->send({{"cmd", "close"}});
  EXPECT_TRUE(ended(*c));
}

// Devices as a backend helper would plug them in, recording what the
// session asks of them.
struct FakeDevices : SessionDevices {
  std::mutex mu;
  int audio_starts = 0, clipboard_starts = 0, input_starts = 0;
  std::vector<std::string> applied;
  std::vector<std::string> input_events;
  std::vector<int64_t> mapping_lefts;
  MessageSink audio_sink, audio_try_sink;
  TextSink text_sink;
  std::vector<std::shared_ptr<std::atomic<bool>>> audio_alive;
  // The audio's and the clipboard's ends, in order: asked to stop, dropped.
  std::vector<std::string> ends;

  void record_end(std::string what) {
    std::lock_guard lk(mu);
    ends.push_back(std::move(what));
  }

  struct Alive : DeviceHandle {
    FakeDevices* d;
    std::shared_ptr<std::atomic<bool>> alive;
    void stop() override { d->record_end("audio asked"); }
    ~Alive() override {
      d->record_end("audio dropped");
      alive->store(false);
    }
  };
  base::Result<std::unique_ptr<DeviceHandle>> start_audio(MessageSink send, MessageSink try_send) override {
    std::lock_guard lk(mu);
    ++audio_starts;
    audio_sink = std::move(send);
    audio_try_sink = std::move(try_send);
    auto h = std::make_unique<Alive>();
    h->d = this;
    h->alive = std::make_shared<std::atomic<bool>>(true);
    audio_alive.push_back(h->alive);
    return std::unique_ptr<DeviceHandle>(std::move(h));
  }
  struct Clip : ClipboardHandle {
    FakeDevices* d;
    void apply_remote(const std::string& text) override {
      std::lock_guard lk(d->mu);
      d->applied.push_back(text);
    }
    void stop() override { d->record_end("clipboard asked"); }
    ~Clip() override { d->record_end("clipboard dropped"); }
  };
  base::Result<std::unique_ptr<ClipboardHandle>> start_clipboard(TextSink sink) override {
    std::lock_guard lk(mu);
    ++clipboard_starts;
    text_sink = std::move(sink);
    auto h = std::make_unique<Clip>();
    h->d = this;
    return std::unique_ptr<ClipboardHandle>(std::move(h));
  }
  struct Input : InputHandle {
    FakeDevices* d;
    void set_mapping(const DisplayMapping& m) override {
      std::lock_guard lk(d->mu);
      d->mapping_lefts.push_back(m.left);
    }
    void mouse(const rd_proto::MouseEvent& e) override {
      std::lock_guard lk(d->mu);
      d->input_events.push_back("mouse " + std::to_string(e.x) + "," + std::to_string(e.y));
    }
    void key(const rd_proto::KeyEvent& e, const base::CancelToken&) override {
      std::lock_guard lk(d->mu);
      d->input_events.push_back(e.seq() ? "seq:" + *e.seq() : "key");
    }
  };
  base::Result<std::unique_ptr<InputHandle>> start_input(const DisplayMapping&) override {
    std::lock_guard lk(mu);
    ++input_starts;
    auto h = std::make_unique<Input>();
    h->d = this;
    return std::unique_ptr<InputHandle>(std::move(h));
  }
  template <class F>
  bool until(F f) {
    for (int i = 0; i < 250; ++i) {
      {
        std::lock_guard lk(mu);
        if (f()) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    std::lock_guard lk(mu);
    return f();
  }
};

TEST(Session, DevicesClipboardInputAudioAndOptions) {
  auto dev = std::make_shared<FakeDevices>();
  SessionFixture f([&](SessionOptions& o) { o.devices = dev; });
  ASSERT_TRUE(f.host);
  auto c = f.connect("relay");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->wait(is_msg("hash"), 10s));
  login(*c, f.identity().password);
  ASSERT_EQ(login_answer(*c), "");
  ASSERT_TRUE(dev->until([&] { return dev->audio_starts == 1 && dev->clipboard_starts == 1 && dev->input_starts == 1; }));

  // Clipboard from the controller: text applied, a non-text format and an
  // empty text ignored, the first text entry of a MultiClipboards applied.
  auto send = [&](const char* json) { c->send({{"cmd", "send"}, {"message", Json::parse(json)}}); };
  send(R"({"clipboard": {"content": "aGVsbG8="}})");                 // "hello"
  send(R"({"clipboard": {"content": "aGVsbG8=", "format": 1}})");    // not text
  send(R"({"clipboard": {"content": ""}})");
  send(R"({"multi_clipboards": {"clipboards": [{"content": "eA==", "format": 2}, {"content": "d29ybGQ="}]}})");
  send(R"({"mouse_event": {"x": 10, "y": 20}})");
  send(R"({"key_event": {"down": true}})");
  ASSERT_TRUE(dev->until([&] { return dev->applied.size() == 2 && dev->input_events.size() == 2; }));
  EXPECT_EQ(dev->applied, (std::vector<std::string>{"hello", "world"}));
  EXPECT_EQ(dev->input_events, (std::vector<std::string>{"mouse 10,20", "key"}));

  // The watcher's text and the audio messages go to the controller.
  TextSink text;
  MessageSink audio;
  {
    std::lock_guard lk(dev->mu);
    text = dev->text_sink;
    audio = dev->audio_sink;
  }
  ASSERT_TRUE(text("local text"));
  auto clip = c->wait(is_msg("clipboard"), 5s);
  ASSERT_TRUE(clip);
  EXPECT_EQ((*clip)["body"]["clipboard"]["content"], "bG9jYWwgdGV4dA==");
  rd_proto::Message frame;
  frame.mutable_audio_frame().data = rd_proto::Bytes::copy_of(std::string_view("opus"));
  ASSERT_TRUE(audio(frame));
  ASSERT_TRUE(c->wait(is_msg("audio_frame"), 5s));

  // Audio off, then on twice: one new capture.
  send(R"({"misc": {"option": {"disable_audio": 2}}})");
  ASSERT_TRUE(dev->until([&] { return !dev->audio_alive[0]->load(); }));
  send(R"({"misc": {"option": {"disable_audio": 1}}})");
  send(R"({"misc": {"option": {"disable_audio": 1}}})");
  send(R"({"misc": {"option": {"disable_clipboard": 0}}})");
  c->send({{"cmd", "test_delay"}, {"time", 5}});
  ASSERT_TRUE(c->wait([](const Json& e) { return e.value("kind", "") == "test_delay" && e["body"]["test_delay"].value("from_client", false); }, 5s));
  std::lock_guard lk(dev->mu);
  EXPECT_EQ(dev->audio_starts, 2);
  EXPECT_EQ(dev->clipboard_starts, 1);
}

// The user's display server restarts while the host runs: the next
// session's clipboard works both ways on the new server.
TEST(Session, ClipboardOfTheNextSessionAfterTheDisplayServerRestarts) {
  if (!test_support::have_program("xclip")) GTEST_SKIP() << "xclip is not installed";
  auto x = test_support::XServer::start_xvfb({.restartable = true});
  ASSERT_TRUE(x) << x.error().report();
  test_support::TempDir dir;
  SessionFixture f([&](SessionOptions& o) {
    o.devices = local_session_devices((*x)->display(), "unix:" + (dir / "no-sound").string());
  });
  ASSERT_TRUE(f.host);
  const auto xclip = [&](const std::string& shell) {
    return test_support::run_command({"sh", "-c", "DISPLAY=" + (*x)->display() + " xclip -selection clipboard " + shell});
  };
  auto both_ways = [&](const std::string& from_controller, const std::string& from_host) {
    auto c = logged_in(f, "lan");
    ASSERT_TRUE(c);
    c->send({{"cmd", "send"}, {"message", {{"clipboard", {{"content", base::base64_encode(from_controller)}}}}}});
    std::string pasted;
    for (const auto end = std::chrono::steady_clock::now() + 10s;
         pasted != from_controller && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(30ms);
      auto r = xclip("-o");
      pasted = r ? r->out : "";
    }
    EXPECT_EQ(pasted, from_controller);
    // xclip stays behind to serve the selection: keep it off our pipes.
    ASSERT_EQ(xclip("-i >/dev/null 2>&1 <<'EOF'\n" + from_host + "\nEOF")->exit_code, 0);
    auto clip = c->wait(is_msg("clipboard"), 10s);
    ASSERT_TRUE(clip);
    auto text = base::base64_decode((*clip)["body"]["clipboard"]["content"].get<std::string>());
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(std::string(text->begin(), text->end()), from_host + "\n");
  };
  both_ways("to the first server", "from the first server");
  (*x)->kill_now();
  auto restarted = (*x)->restart();
  ASSERT_TRUE(restarted) << restarted.error().report();
  both_ways("to the restarted server", "from the restarted server");
}

// Stopping the host (Ctrl-C) ends the sessions in progress: run_host
// returns only after each has released its devices.
TEST(Session, StoppingTheHostEndsSessionsFirst) {
  auto dev = std::make_shared<FakeDevices>();
  SessionFixture f([&](SessionOptions& o) { o.devices = dev; });
  ASSERT_TRUE(f.host);
  auto c = logged_in(f, "lan");
  ASSERT_TRUE(c);
  ASSERT_TRUE(dev->until([&] { return dev->audio_starts == 1; }));
  std::shared_ptr<std::atomic<bool>> audio;
  {
    std::lock_guard lk(dev->mu);
    audio = dev->audio_alive.at(0);
  }
  ASSERT_TRUE(audio->load());
  ASSERT_TRUE(dev->until([&] { return dev->clipboard_starts == 1; }));
  ASSERT_TRUE(f.stop_host(5s));
  EXPECT_FALSE(audio->load());
  EXPECT_TRUE(ended(*c));
  // Every device is asked to end before any is waited for, so that their
  // ends overlap.
  std::lock_guard lk(dev->mu);
  EXPECT_EQ(dev->ends, (std::vector<std::string>{"audio asked", "clipboard asked", "audio dropped", "clipboard dropped"}));
}

// A controller that stops reading fills the session's audio queue: the
// capture's frames are then dropped at once (the capture never waits), and
// they reach the controller again once it reads.
TEST(Session, AudioFramesDroppedWhileTheQueueIsFull) {
  auto dev = std::make_shared<FakeDevices>();
  SessionFixture f([&](SessionOptions& o) { o.devices = dev; });
  ASSERT_TRUE(f.host);
  auto c = logged_in(f, "lan");
  ASSERT_TRUE(c);
  ASSERT_TRUE(dev->until([&] { return dev->audio_starts == 1; }));
  MessageSink try_send;
  {
    std::lock_guard lk(dev->mu);
    try_send = dev->audio_try_sink;
  }
  c->send({{"cmd", "pause"}});
  ASSERT_TRUE(c->wait_for("paused", 5s));

  auto frame = [](std::string data) {
    rd_proto::Message m;
    m.mutable_audio_frame().data = rd_proto::Bytes::copy_of(std::string_view(data));
    return m;
  };
  struct Counts {
    int accepted = 0, dropped = 0;
    std::chrono::steady_clock::duration longest{};
  };
  // Two seconds of 256 KiB frames, one every 5 ms: far more than the socket
  // buffers and the queue of 8 hold.
  auto capture = std::async(std::launch::async, [&] {
    Counts n;
    // Every frame shares one payload, so the timed call neither builds nor
    // frees 256 KiB (slow under a sanitizer's allocator) — only the push is timed.
    const rd_proto::Message big = frame(std::string(256 * 1024, 'a'));
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < until) {
      rd_proto::Message m = big;
      const auto t0 = std::chrono::steady_clock::now();
      (try_send(std::move(m)) ? n.accepted : n.dropped)++;
      n.longest = std::max(n.longest, std::chrono::steady_clock::now() - t0);
      std::this_thread::sleep_for(5ms);
    }
    return n;
  });
  // The controller reads nothing until resumed after this: a push that
  // waited for room would hold the capture past the limit.
  const bool finished = capture.wait_for(10s) == std::future_status::ready;
  c->send({{"cmd", "resume"}});  // frees a capture stuck in a wait, if any
  ASSERT_TRUE(finished) << "the audio capture waited for room";
  const Counts n = capture.get();
  EXPECT_GT(n.dropped, 0);
  EXPECT_GE(n.accepted, 8);
  // Never anywhere near the wait for room (the controller resumes only
  // after the whole run); a bound loose enough for a loaded machine.
  EXPECT_LT(n.longest, 2s);
  ASSERT_TRUE(c->wait_for("resumed", 5s));

  // Once the controller reads again the queue drains and frames flow.
  bool queued = false;
  for (int i = 0; i < 500 && !queued; ++i) {
    queued = try_send(frame("after"));
    if (!queued) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(queued);
  EXPECT_TRUE(c->wait(
      [](const Json& e) {
        return e.value("kind", "") == "audio_frame" && e["body"]["audio_frame"].value("data", "") == "YWZ0ZXI=";
      },
      20s));
  c->send({{"cmd", "close"}});
  EXPECT_TRUE(ended(*c));
}

TEST(Session, FileTransferSessionHasNoInputAudioOrClipboard) {
  auto dev = std::make_shared<FakeDevices>();
  SessionFixture f([&](SessionOptions& o) { o.devices = dev; });
  ASSERT_TRUE(f.host);
  auto c = f.connect("lan");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->wait(is_msg("hash"), 10s));
  c->send({{"cmd", "login"}, {"password", f.identity().password}, {"my_id", "1"}, {"file_transfer", true}});
  Json peer;
  ASSERT_EQ(login_answer(*c, &peer), "");
  EXPECT_EQ(peer.value("current_display", 0), 0);
  EXPECT_FALSE(peer.contains("displays"));
  c->send({{"cmd", "send"}, {"message", Json::parse(R"({"misc": {"option": {"disable_audio": 1, "disable_clipboard": 1}}})")}});
  c->send({{"cmd", "send"}, {"message", Json::parse(R"({"key_event": {"down": true}})")}});
  c->send({{"cmd", "test_delay"}, {"time", 5}});
  ASSERT_TRUE(c->wait([](const Json& e) { return e.value("kind", "") == "test_delay" && e["body"]["test_delay"].value("from_client", false); }, 5s));
  std::lock_guard lk(dev->mu);
  EXPECT_EQ(dev->audio_starts + dev->clipboard_starts + dev->input_starts, 0);
  EXPECT_TRUE(dev->input_events.empty());
}

// A controller that stops reading while the host has much to send: the
// session ends once no write makes progress for the stall limit.
TEST(Session, StalledControllerEndsTheSession) {
  auto screens = std::make_shared<FakeScreens>();
  screens->list = {display(0, 800, true, "only")};
  SessionFixture f([&](SessionOptions& o) {
    o.video = screens->hooks();
    o.timing.send_stall = 1s;
  });
  ASSERT_TRUE(f.host);
  auto c = f.connect("lan");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->wait(is_msg("hash"), 10s));
  login(*c, f.identity().password);
  ASSERT_EQ(login_answer(*c), "");
  c->send({{"cmd", "pause"}});
  ASSERT_TRUE(c->wait_for("paused", 5s));
  for (int i = 0; i < 100 && screens->running().empty(); ++i) std::this_thread::sleep_for(20ms);
  std::atomic<bool> stop{false};
  std::thread pusher([&] {
    VideoSink sink;
    {
      std::lock_guard lk(screens->mu);
      sink = screens->sinks[0];
    }
    base::CancelToken never;
    while (!stop && sink && sink(EncodedPacket{std::vector<uint8_t>(1 << 20, 7), 1, true, false}, never)) {
    }
  });
  EXPECT_TRUE(wait_log(f.cap, "error=send stalled: no write progress for 1 s route=lan", 20s)) << f.cap.text();
  stop = true;
  pusher.join();
}

// A long `seq` text reaches the injector in pieces that split no character
// and come in order, before the events sent after it.
TEST(Session, LongTypedTextGoesInWholeCharacterPiecesInOrder) {
  auto dev = std::make_shared<FakeDevices>();
  SessionFixture f([&](SessionOptions& o) { o.devices = dev; });
  ASSERT_TRUE(f.host);
  auto c = logged_in(f, "lan");
  ASSERT_TRUE(c);
  ASSERT_TRUE(dev->until([&] { return dev->input_starts == 1; }));
  std::string text = "a";
  for (int i = 0; i < 6000; ++i) text += "é";  // two bytes each, the first piece ends mid-way
  text += "z";
  c->send({{"cmd", "send"}, {"message", {{"key_event", {{"press", true}, {"seq", text}}}}}});
  c->send({{"cmd", "send"}, {"message", Json::parse(R"({"mouse_event": {"x": 1, "y": 2}})")}});
  ASSERT_TRUE(dev->until([&] { return !dev->input_events.empty() && dev->input_events.back() == "mouse 1,2"; }));
  std::lock_guard lk(dev->mu);
  ASSERT_GE(dev->input_events.size(), 4u);
  std::string joined;
  for (size_t i = 0; i + 1 < dev->input_events.size(); ++i) {
    const std::string& e = dev->input_events[i];
    ASSERT_EQ(e.rfind("seq:", 0), 0u) << i;
    const std::string piece = e.substr(4);
    EXPECT_LE(piece.size(), 4096u);
    EXPECT_NE(static_cast<uint8_t>(piece[0]) & 0xC0, 0x80) << "piece " << i << " starts inside a character";
    joined += piece;
  }
  EXPECT_TRUE(joined == text);
}

// Devices whose typing and file actions hang until the test lets them go,
// as a long `seq` text or a walk of a huge folder does.
struct StuckDevices : FakeDevices {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> stuck{0};
  std::atomic<bool> typing_stopped{false};

  // Types until released or told to stop, as the injector does between
  // characters.
  struct StuckInput : InputHandle {
    StuckDevices* d;
    void set_mapping(const DisplayMapping&) override {}
    void mouse(const rd_proto::MouseEvent&) override {}
    void key(const rd_proto::KeyEvent&, const base::CancelToken& stop) override {
      ++d->stuck;
      while (d->released.wait_for(0ms) != std::future_status::ready) {
        if (stop.wait_for(10ms)) {
          d->typing_stopped = true;
          return;
        }
      }
    }
  };
  struct StuckFiles : FileHandle {
    StuckDevices* d;
    std::vector<rd_proto::Message> on_action(const rd_proto::FileAction&) override {
      ++d->stuck;
      d->released.wait();
      return {};
    }
    std::vector<rd_proto::Message> on_response(const rd_proto::FileResponse&) override { return {}; }
    bool sending() const override { return false; }
    std::vector<rd_proto::Message> send_blocks() override { return {}; }
  };
  base::Result<std::unique_ptr<InputHandle>> start_input(const DisplayMapping&) override {
    auto h = std::make_unique<StuckInput>();
    h->d = this;
    return std::unique_ptr<InputHandle>(std::move(h));
  }
  base::Result<std::unique_ptr<FileHandle>> start_files() override {
    auto h = std::make_unique<StuckFiles>();
    h->d = this;
    return std::unique_ptr<FileHandle>(std::move(h));
  }
};

// Blocking device work runs beside the session: a session busy typing and
// one busy in a file action both still answer, a third controller logs in
// and the registration keeps ticking.
TEST(Session, BlockingDeviceWorkHoldsUpNoSession) {
  auto dev = std::make_shared<StuckDevices>();
  SessionFixture f([&](SessionOptions& o) { o.devices = dev; });
  ASSERT_TRUE(f.host);
  auto typing = logged_in(f, "lan");
  ASSERT_TRUE(typing);
  auto filing = logged_in(f, "relay");
  ASSERT_TRUE(filing);
  const std::string long_text(20000, 'x');
  typing->send({{"cmd", "send"}, {"message", {{"key_event", {{"seq", long_text}, {"press", true}}}}}});
  filing->send({{"cmd", "send"}, {"message", Json::parse(R"({"file_action": {"read_dir": {"path": "/"}}})")}});
  for (int i = 0; i < 500 && dev->stuck.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(dev->stuck.load(), 2);

  auto echo = [](const Json& e) {
    return e.value("kind", "") == "test_delay" && e["body"]["test_delay"].value("from_client", false);
  };
  for (auto* c : {typing.get(), filing.get()}) {
    c->send({{"cmd", "test_delay"}, {"time", 7}});
    EXPECT_TRUE(c->wait(echo, 5s));
  }
  auto third = logged_in(f, "lan");
  EXPECT_TRUE(third);
  // Registration period 2 s in the fixture.
  EXPECT_TRUE(f.id_server->wait([](const Json& e) { return e.value("kind", "") == "RegisterPeer"; }, 5s));
  EXPECT_TRUE(f.id_server->wait([](const Json& e) { return e.value("kind", "") == "RegisterPeer"; }, 5s));
  dev->release.set_value();
  for (auto* c : {typing.get(), filing.get(), third.get()}) {
    if (!c) continue;
    c->send({{"cmd", "close"}});
    EXPECT_TRUE(ended(*c));
  }
}

// A controller that hangs up while a long text is being typed ends its
// session at once: the typing is told to stop instead of being waited for.
TEST(Session, HangingUpStopsTheTyping) {
  auto dev = std::make_shared<StuckDevices>();
  SessionFixture f([&](SessionOptions& o) { o.devices = dev; });
  ASSERT_TRUE(f.host);
  auto c = logged_in(f, "lan");
  ASSERT_TRUE(c);
  const std::string long_text(20000, 'x');
  c->send({{"cmd", "send"}, {"message", {{"key_event", {{"seq", long_text}, {"press", true}}}}}});
  for (int i = 0; i < 500 && dev->stuck.load() < 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(dev->stuck.load(), 1);
  c->send({{"cmd", "close"}});
  EXPECT_TRUE(ended(*c));
  for (int i = 0; i < 500 && !dev->typing_stopped; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(dev->typing_stopped);
  dev->release.set_value();
}

TEST(Session, PointerMovesTheInjectorBetweenCapturedDisplays) {
  auto screens = std::make_shared<FakeScreens>();
  screens->list = {display(0, 800, true, "left"), display(800, 1024, false, "right")};
  auto dev = std::make_shared<FakeDevices>();
  SessionFixture f([&](SessionOptions& o) {
    o.video = screens->hooks();
    o.devices = dev;
  });
  ASSERT_TRUE(f.host);
  auto c = f.connect("lan");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->wait(is_msg("hash"), 10s));
  login(*c, f.identity().password);
  ASSERT_EQ(login_answer(*c), "");
  auto send = [&](const char* json) { c->send({{"cmd", "send"}, {"message", Json::parse(json)}}); };
  // One display captured: the mapping stays where media start put it.
  send(R"({"mouse_event": {"x": 900, "y": 10}})");
  send(R"({"misc": {"capture_displays": {"set": [0, 1]}}})");
  send(R"({"mouse_event": {"x": 900, "y": 10}})");
  send(R"({"mouse_event": {"x": 5, "y": 10}})");
  send(R"({"mouse_event": {"x": 5000, "y": 10}})");  // on no display: unchanged
  ASSERT_TRUE(dev->until([&] { return dev->input_events.size() == 4; }));
  std::lock_guard lk(dev->mu);
  EXPECT_EQ(dev->mapping_lefts, (std::vector<int64_t>{800, 0}));
}

}  // namespace
}  // namespace pemvo::rd_host
