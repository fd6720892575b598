/*
 * Drives video_loop against two kinds of screen. Rig starts a virtual X server, paints it and runs
 * the loop on its own thread; encoded packets come back to the test through a bridge, while the
 * test steers the loop by shared flags and settings and by painting. The pacing test instead runs
 * the loop on the test's own thread, where a scripted screen, a timed encoder and the sleep hook
 * all move one fake clock, so timing is exact. Backends are replaced before the loop starts, and
 * its result is read only after it has ended.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/async.h"
#include "base/clock.h"
#include "base/log.h"
#include "rd_host/av1_encoder.h"
#include "rd_host/video.h"
#include "test_support/process.h"
#include "test_support/video.h"
#include "test_support/x_server.h"

namespace pemvo::rd_host {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;
using test_support::XPainter;
using test_support::XServer;

// Counts lines, not occurrences: a line holding the text twice adds one. The tests use this to
// tell a message logged once from one repeated on each retry.
size_t count_lines(const base::log::Capture& cap, std::string_view text) {
  size_t n = 0;
  for (const auto& l : cap.lines()) n += l.find(text) != std::string::npos ? 1 : 0;
  return n;
}

// A display server with a red left half and a white right half, and one
// stream over it running on a thread of the test.
struct Rig {
  std::unique_ptr<XServer> server;
  std::unique_ptr<XPainter> painter;
  VideoStream stream;
  base::Receiver<EncodedPacket> packets;
  std::thread thread;
  // Written by the loop's thread without a lock, so read it only after joining the thread.
  base::Result<void> result;

  // Fills in everything the loop needs but does not start it, so a test can still replace a
  // backend or drop the receiver before calling start().
  Rig(bool shm, VideoCodec codec) {
    auto s = XServer::start_xvfb({320, 240, shm});
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().report());
    // Leaves server null, which is why the tests assert rig.server before they go on.
    if (!s.ok()) return;
    server = std::move(s).value();
    auto p = XPainter::connect(server->display());
    EXPECT_TRUE(p.ok());
    painter = std::move(p).value();
    EXPECT_TRUE(painter->fill(0, 0, 160, 240, 0xff0000).ok());
    EXPECT_TRUE(painter->fill(160, 0, 160, 240, 0xffffff).ok());
    stream.display = 0;
    stream.codec = codec;
    auto [tx, rx] = base::thread_bridge<EncodedPacket>(4);
    stream.sink = video_sink_into(std::move(tx));
    packets = std::move(rx);
    stream.flags = std::make_shared<StreamFlags>();
    stream.settings = std::make_shared<VideoSettings>(codec);
    stream.backends = default_video_backends({server->display()});
  }
  void start() {
    // The thread works on this object's own stream, so the Rig must stay in place and outlive the
    // thread; the destructor sees to the latter by calling stop().
    thread = std::thread([this] { result = video_loop(stream); });
  }
  ~Rig() { stop(); }
  void stop() {
    // Covers a thread that was never started or that the test has already joined. It also returns
    // before flags is touched, which matters once a test has moved stream away and left that
    // pointer null.
    if (!thread.joinable()) return;
    stream.flags->stop = true;
    // Both ways of ending the loop are used before the join: the flag for a loop that is between
    // pictures, and the dropped receiver for one that is handing over a packet nobody will take.
    packets = {};
    thread.join();
  }
  std::optional<EncodedPacket> next(std::chrono::milliseconds t = 5000ms) {
    return packets.receive_for(t);
  }
};

// Decodes a packet by itself, so it must be a key frame that needs no earlier picture. Gives the
// first decoded picture as planar I420, or an empty vector on failure, which the caller catches by
// checking the size.
std::vector<uint8_t> decode_one(const EncodedPacket& p, uint32_t w, uint32_t h) {
  test_support::TempDir dir;
  const auto file = dir / "one.h264";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before ffmpeg opens it.
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(p.data.data()), std::streamsize(p.data.size()));
  auto decoded = test_support::ffmpeg_decode_i420(file, w, h);
  EXPECT_TRUE(decoded.ok()) << (decoded.ok() ? "" : decoded.error().report());
  if (!decoded.ok() || decoded->empty()) return {};
  return decoded->front();
}

TEST(VideoLoop, H264StreamFollowsTheScreenAndTheSettings) {
  Rig rig(true, VideoCodec::H264);
  ASSERT_TRUE(rig.server);
  rig.start();
  auto first = rig.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->key);
  EXPECT_FALSE(first->av1);
  if (test_support::have_program("ffmpeg")) {
    auto yuv = decode_one(*first, 320, 240);
    // I420 has one luma byte per pixel and two chroma planes of a quarter the size: 76800 + 2 *
    // 19200 = 115200 bytes.
    ASSERT_EQ(yuv.size(), 320u * 240 * 3 / 2);
    // Luma comes first, so the index is row 100, column 40, inside the red half; column 280 is in
    // the white half. In limited-range BT.601 pure red has luma 16 + 65.5, about 82, and white
    // 235. The tolerance of 4 allows for coding loss.
    EXPECT_NEAR(yuv[100 * 320 + 40], 82, 4);    // red
    EXPECT_NEAR(yuv[100 * 320 + 280], 235, 4);  // white
  }
  // A static desktop sends nothing more.
  EXPECT_FALSE(rig.next(300ms).has_value());

  rig.stream.flags->refresh = true;  // key frame of the unchanged picture
  auto again = rig.next();
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->key);

  ASSERT_TRUE(rig.painter->fill(20, 20, 30, 30, 0x00ff00).ok());
  auto changed = rig.next();
  ASSERT_TRUE(changed.has_value());
  // A painted change continues the running stream, so its packet builds on earlier pictures; only
  // the refresh above and the rebuild below force a key frame.
  EXPECT_FALSE(changed->key);

  rig.stream.settings->set_fps(10);  // pacing only: nothing to send
  EXPECT_FALSE(rig.next(300ms).has_value());
  apply_quality(*rig.stream.settings, 60);  // rebuild: a new key frame
  auto rebuilt = rig.next();
  ASSERT_TRUE(rebuilt.has_value());
  EXPECT_TRUE(rebuilt->key);

  // Joined here rather than left to the destructor, so that the result can be checked; stop() then
  // finds nothing to join.
  rig.stream.flags->stop = true;
  rig.thread.join();
  EXPECT_TRUE(rig.result.ok());
}

TEST(VideoLoop, ServerWithoutSharedMemoryTakesTheFullCopyRoad) {
  base::log::Capture log;
  Rig rig(false, VideoCodec::H264);
  ASSERT_TRUE(rig.server);
  rig.start();
  auto first = rig.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->key);
  EXPECT_EQ(count_lines(log, "DXGI 擷取不能用，改用 GDI"), 1u) << log.text();
  EXPECT_FALSE(rig.next(300ms).has_value());  // same sample hash: unchanged
  ASSERT_TRUE(rig.painter->fill(0, 0, 64, 64, 0x0000ff).ok());
  auto changed = rig.next();
  ASSERT_TRUE(changed.has_value());
  EXPECT_FALSE(changed->key);
}

TEST(VideoLoop, H264BuildFailureFallsBackToAv1) {
  base::log::Capture log;
  Rig rig(true, VideoCodec::H264);
  ASSERT_TRUE(rig.server);
  // Fails every attempt to build the H.264 encoder. The stream was configured for H.264, so an AV1
  // packet can only come from the fallback.
  rig.stream.backends.open_h264 = [](uint32_t, uint32_t, uint32_t, uint32_t)
      -> base::Result<std::unique_ptr<platform::H264Encoder>> {
    return base::Error("這台沒有 H.264 編碼器");
  };
  rig.start();
  auto first = rig.next(10000ms);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->av1);
  EXPECT_TRUE(first->key);
  EXPECT_GE(count_lines(log, "H.264 編碼器建不起來，改用 AV1"), 1u) << log.text();
  EXPECT_GE(count_lines(log, "這台沒有 H.264 編碼器"), 1u);
  // On a static desktop the last picture is resubmitted only until its own
  // packet has come out; then the stream goes quiet.
  bool quiet = false;
  // The bound of 100 packets turns a stream that never goes quiet into a failed check instead of
  // an endless test.
  for (int i = 0; i < 100 && !quiet; ++i) {
    auto more = rig.next(500ms);
    if (!more) quiet = true;
    else EXPECT_TRUE(more->av1);
  }
  EXPECT_TRUE(quiet);
}

TEST(VideoLoop, ThreadEndsWithWarningOnlyOnEncoderFailure) {
  base::log::Capture log;
  {
    Rig rig(true, VideoCodec::Av1);
    ASSERT_TRUE(rig.server);
    rig.stream.backends.open_av1 = [](uint32_t, uint32_t, uint32_t)
        -> base::Result<std::unique_ptr<Av1Encoder>> {
      return base::Error("AV1 編碼器設定不對：test");
    };
    // The stream is moved into the new thread and rig.start() is not called, so rig.thread stays
    // empty and the Rig's destructor has nothing to stop.
    auto thread = spawn_video_thread(std::move(rig.stream));
    ASSERT_TRUE(thread.ok());
    EXPECT_FALSE(rig.next(5000ms).has_value());
    // An empty receive alone could be a mere timeout; the closed bridge shows that the thread has
    // really let go.
    EXPECT_TRUE(rig.packets.is_closed()) << "the thread let go of its sink";
    EXPECT_EQ(count_lines(log, "畫面擷取／編碼停了"), 1u) << log.text();
  }
  {
    // The session going away ends the stream quietly.
    Rig rig(true, VideoCodec::H264);
    ASSERT_TRUE(rig.server);
    // With the receiver gone before the start, the loop finds nobody to take its packets and must
    // end by itself, with success.
    rig.packets = {};
    rig.start();
    rig.thread.join();
    EXPECT_TRUE(rig.result.ok());
    // The log spans both blocks, so the one line is still the warning from the first; the quiet
    // end added none.
    EXPECT_EQ(count_lines(log, "畫面擷取／編碼停了"), 1u);
  }
}

// A screen drawn on every `every` of a fake clock. Each picture merges the
// changes drawn since the last; the first of them is noted to time its way,
// and so is the time the picture was taken.
class ScriptedScreen final : public platform::ScreenCapturer {
 public:
  // The first change is due at once, so the first picture is taken without waiting.
  ScriptedScreen(base::FakeClock& clock, microseconds every)
      : clock_(clock), every_(every), next_change_(clock.steady_now()) {
    picture_.width = picture_.height = 16;
    picture_.data.assign(16 * 16 * 4, 0x80);
  }
  platform::CaptureKind kind() const override { return platform::CaptureKind::kChangeReporting; }
  uint32_t display_index() const override { return 0; }
  base::Result<std::optional<platform::CapturedFrame>> next_frame(std::chrono::milliseconds t) override {
    return copy_of_next_kept_frame(t);
  }
  base::Result<const platform::CapturedFrame*> next_kept_frame(std::chrono::milliseconds timeout) override {
    const auto now = clock_.steady_now();
    // A change due exactly at the end of the timeout still counts as in time. Otherwise the whole
    // timeout passes on the fake clock and null reports that nothing changed.
    if (next_change_ > now + timeout) {
      clock_.advance(timeout);
      return static_cast<const platform::CapturedFrame*>(nullptr);
    }
    if (next_change_ > now) clock_.advance(next_change_ - now);
    // With a change every 16'667 us and a call at 33'000 us, the noted change is 16'667, the
    // taking time is 33'000, and the next change moves on to 33'334. Changes in between are merged
    // into this picture, so delay is measured from the oldest one.
    first_changes.push_back(next_change_);
    taken.push_back(clock_.steady_now());
    while (next_change_ <= clock_.steady_now()) next_change_ += every_;
    return &picture_;
  }

  std::vector<std::chrono::steady_clock::time_point> first_changes, taken;  // one per picture

 private:
  base::FakeClock& clock_;
  microseconds every_;
  std::chrono::steady_clock::time_point next_change_;
  platform::CapturedFrame picture_;
};

// An encoder whose every tenth picture takes `slow`, the others `usual`.
class TimedEncoder final : public platform::H264Encoder {
 public:
  TimedEncoder(base::FakeClock& clock, microseconds usual, microseconds slow)
      : clock_(clock), usual_(usual), slow_(slow) {}
  uint32_t width() const override { return 16; }
  uint32_t height() const override { return 16; }
  base::Result<std::vector<EncodedPacket>> encode(std::span<const uint8_t>, bool key) override {
    // Encoding costs only fake time. The count starts at one, so pictures 10, 20, 30 and so on are
    // the slow ones.
    clock_.advance(++n_ % 10 == 0 ? slow_ : usual_);
    std::vector<EncodedPacket> out(1);
    out[0].data = {0, 0, 0, 1, 0x65};
    out[0].key = key;
    return out;
  }

 private:
  base::FakeClock& clock_;
  microseconds usual_, slow_;
  int n_ = 0;
};

TEST(VideoLoop, PaceHoldsThirtyPicturesASecondAndTakesChangesAtOnce) {
  struct Case {
    const char* name;
    microseconds change_every, encode, slow_encode, wakes_late;
    std::optional<double> min_rate;         // pictures a second
    bool at_once = false;  // a change waits for nothing but a late wake-up and the encoder
  };
  // The first three cases check that lost time is made up: sleeping a full 33 ms and waking 12 ms
  // late each time would give 45 ms a picture, about 22 a second. The last two have changes
  // further apart than the pace, so no change should be held back.
  const Case cases[] = {
      {"screen faster than the pace, wake-ups 1 ms late", 16'667us, 12ms, 12ms, 1ms, 30.0, {}},
      {"screen faster than the pace, every tenth encode 40 ms", 16'667us, 12ms, 40ms, 0us, 30.0, {}},
      {"screen faster than the pace, wake-ups 12 ms late", 16'667us, 12ms, 12ms, 12ms, 30.0, {}},
      {"screen slower than the pace", 40ms, 12ms, 12ms, 1ms, {}, true},
      {"screen at 30 a second, wake-ups 1 ms late", 33'333us, 12ms, 12ms, 1ms, {}, true},
  };
  constexpr size_t kPictures = 301;
  const auto period = 33ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    auto screen = std::make_unique<ScriptedScreen>(clock, c.change_every);
    ScriptedScreen* seen = screen.get();
    std::vector<std::chrono::steady_clock::time_point> sent;
    VideoStream s;
    s.flags = std::make_shared<StreamFlags>();
    s.settings = std::make_shared<VideoSettings>(VideoCodec::H264);
    s.sink = [&](EncodedPacket, const base::CancelToken&) {
      sent.push_back(clock.steady_now());
      // Refusing the 301st packet is what ends the loop, giving 300 intervals to measure.
      return sent.size() < kPictures;
    };
    s.backends.clock = &clock;
    // Advances by the time asked for plus the case's lateness, like a system timer that wakes too
    // late.
    s.backends.sleep = [&](std::chrono::steady_clock::duration d) { clock.advance(d + c.wakes_late); };
    s.backends.list_monitors = [] {
      return base::Result<std::vector<platform::MonitorInfo>>(std::vector{platform::MonitorInfo{"", 0, 0, 16, 16, true}});
    };
    s.backends.open_change = [&](uint32_t) -> base::Result<std::unique_ptr<platform::ScreenCapturer>> {
      return std::unique_ptr<platform::ScreenCapturer>(std::move(screen));
    };
    s.backends.open_full_copy = [](uint32_t) { return std::unique_ptr<platform::ScreenCapturer>(); };
    s.backends.open_h264 = [&](uint32_t, uint32_t, uint32_t, uint32_t)
        -> base::Result<std::unique_ptr<platform::H264Encoder>> {
      return std::unique_ptr<platform::H264Encoder>(new TimedEncoder(clock, c.encode, c.slow_encode));
    };
    ASSERT_TRUE(video_loop(s).ok());
    ASSERT_EQ(sent.size(), kPictures);
    ASSERT_EQ(seen->first_changes.size(), kPictures);

    // The configured rate stays the cap, in the long run and from picture to picture.
    const auto& taken = seen->taken;
    // 300 periods of 33 ms are 9900 ms; half a period, 16 ms in whole milliseconds, is allowed
    // off, so at least 9884 ms must pass.
    EXPECT_GE(taken.back() - taken.front(), (kPictures - 1) * period - period / 2);
    std::chrono::steady_clock::duration closest = std::chrono::hours(1), slowest{};
    for (size_t i = 1; i < kPictures; ++i) closest = std::min(closest, taken[i] - taken[i - 1]);
    for (size_t i = 0; i < kPictures; ++i) slowest = std::max(slowest, sent[i] - seen->first_changes[i]);
    // A picture may follow a late one early to catch up, but never by less than 16 ms, so catching
    // up cannot become a burst.
    EXPECT_GE(closest, period / 2);
    if (c.min_rate) {
      const double rate = (kPictures - 1) / std::chrono::duration<double>(sent.back() - sent.front()).count();
      // 30 a second over 300 intervals allows 10 s, against 9.9 s at the exact pace. Being 1 ms
      // late on each picture without making it up would take 10.2 s and fail.
      EXPECT_GE(rate, *c.min_rate);
    }
    if (c.at_once) {
      EXPECT_LE(slowest, c.wakes_late + c.encode);
    }
  }
}

TEST(VideoLoop, LostDisplayIsRetriedAndLoggedEveryThirtiethTime) {
  base::log::Capture log;
  Rig rig(true, VideoCodec::H264);
  ASSERT_TRUE(rig.server);
  std::atomic<int> sleeps{0};
  auto flags = rig.stream.flags;
  rig.stream.backends.sleep = [&, flags](std::chrono::steady_clock::duration d) {
    // Counts only the 500 ms waits between retries, not pacing sleeps of other lengths. No real
    // time passes here, so 61 retries do not take half a minute. The last one stops the loop.
    if (d == 500ms && ++sleeps == 61) flags->stop = true;
  };
  // Once the server is gone its display number is free, and a parallel test's server may take
  // it; reopening would then capture that foreign desktop. After the kill, reopen on a display
  // number beyond the range servers pick themselves, so the desktop stays lost.
  auto killed = std::make_shared<std::atomic<bool>>(false);
  // Copied before the hooks below are replaced; reading rig.stream.backends from inside them would
  // make them call themselves.
  const VideoBackends live = rig.stream.backends;
  const VideoBackends gone = default_video_backends({":60000"});
  auto pick = [killed, live, gone]() -> const VideoBackends& { return killed->load() ? gone : live; };
  rig.stream.backends.list_monitors = [pick] { return pick().list_monitors(); };
  rig.stream.backends.open_change = [pick](uint32_t i) { return pick().open_change(i); };
  rig.stream.backends.open_full_copy = [pick](uint32_t i) { return pick().open_full_copy(i); };
  rig.start();
  ASSERT_TRUE(rig.next().has_value());
  // Set before the kill, so that a reopening set off by the lost server already goes to the unused
  // display number.
  killed->store(true);
  rig.server->kill_now();
  rig.thread.join();
  EXPECT_TRUE(rig.result.ok());
  EXPECT_EQ(sleeps.load(), 61);
  EXPECT_EQ(count_lines(log, "DXGI 擷取失敗，改用 GDI"), 1u) << log.text();
  // Failures 1, 31 and 61 are logged.
  EXPECT_EQ(count_lines(log, "桌面暫時不能擷取，等待桌面切換完成"), 3u) << log.text();
}

}  // namespace
}  // namespace pemvo::rd_host
