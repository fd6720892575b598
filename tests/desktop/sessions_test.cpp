/*
 * Runs Sessions on a real two-thread runtime, with StubSessions in place of the network session
 * and FakeChannel in place of the page. Connecting starts the stub's behaviour as a coroutine;
 * what it sends passes through Sessions to the events and video channels, and what the test inputs
 * comes back to the stub, which records it. The tests cover the order of messages and inputs, how
 * a session ends, and how a page that stops reading holds its session back. Session code runs on
 * other threads than the test, so shared state sits behind a mutex or an atomic, and the tests
 * wait for arrivals with a time limit.
 */
#include "main/sessions.h"

#include <atomic>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/background_runtime.h"
#include "fake_channel.h"
#include "rd_viewer/command.h"

namespace pemvo::desktop {
namespace {

using rd_client::SessionConfig;
using rd_client::SessionEnd;
using rd_client::SessionInput;
using rd_client::SessionOutput;
using testing::FakeChannel;
namespace input = rd_client::input;

// Stands in for run_session: what a session does is `behaviour`; every
// configuration and input it took is recorded.
struct StubSessions {
  using Behaviour = std::function<base::Task<SessionEnd>(StubSessions&, base::Receiver<SessionInput>&,
                                                         base::Sender<SessionOutput>&)>;

  // Route, one event, then inputs until Close or the end of the channel.
  static base::Task<SessionEnd> talk(StubSessions& self, base::Receiver<SessionInput>& in,
                                     base::Sender<SessionOutput>& out) {
    SessionOutput route = rd_client::output::Route{"relay"};
    co_await out.send(std::move(route));
    SessionOutput event = rd_viewer::Event(rd_viewer::event::WaitingAccept{});
    co_await out.send(std::move(event));
    co_return co_await self.take_inputs(in);
  }

  // Returns an empty end, meaning no error, either when the channel closes or after Close. Close
  // is recorded too, so tests can check that it came last.
  base::Task<SessionEnd> take_inputs(base::Receiver<SessionInput>& in) {
    for (;;) {
      auto item = co_await in.receive();
      if (!item) co_return std::nullopt;
      // Must be read before the item is moved into record().
      const bool close = std::holds_alternative<input::Close>(*item);
      record(std::move(*item));
      if (close) co_return std::nullopt;
    }
  }

  void record(SessionInput item) {
    std::lock_guard lk(mu);
    inputs.push_back(std::move(item));
    cv.notify_all();
  }
  // Waits for at least n inputs but gives up after 20 seconds and returns what there is, so
  // callers must check the size before they index.
  std::vector<SessionInput> wait_inputs(size_t n) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(20), [&] { return inputs.size() >= n; });
    return inputs;
  }

  // The channel ends are parameters of this coroutine and behaviour gets references to them, so it
  // has to be awaited here: returning its task directly would destroy them while it still runs.
  RunSession runner() {
    return [this](SessionConfig config, base::Receiver<SessionInput> in,
                  base::Sender<SessionOutput> out) -> base::Task<SessionEnd> {
      {
        // The lock ends before the co_await, since a coroutine may resume on another thread and a
        // mutex must be released by the thread that took it. The configuration is stored before
        // behaviour starts, so a behaviour can look it up.
        std::lock_guard lk(mu);
        configs.push_back(config);
      }
      co_return co_await behaviour(*this, in, out);
    };
  }

  // Replace it only before connect(): a coroutine lambda reaches its captures through the function
  // object kept here, which must stay in place while a session runs.
  Behaviour behaviour = talk;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<SessionConfig> configs;
  std::vector<SessionInput> inputs;
};

// The order of the members matters: sessions is built last from stub and rt, and destroyed first,
// while the runtime and the stub that its coroutines use still exist.
struct SessionsFixture {
  explicit SessionsFixture(SessionLimits limits = {})
      : sessions(rt.executor(), stub.runner(), [] { return std::string("desk-7"); }, limits) {}

  // Returns 0 on failure, which cannot be mistaken for a session because ids count from 1.
  uint32_t connect(std::string peer = "123456789") {
    ConnectOpts opts;
    opts.peer_id = std::move(peer);
    auto id = sessions.connect(opts, events, video);
    EXPECT_TRUE(id.ok());
    return id.ok() ? *id : 0;
  }
  // Calls rd_input and waits for its answer.
  base::Status input(uint32_t id, std::string_view json) {
    std::promise<base::Status> answer;
    auto future = answer.get_future();
    sessions.input(id, json, [&answer](base::Status st) { answer.set_value(std::move(st)); });
    return future.get();
  }
  void close(uint32_t id) {
    std::promise<void> answer;
    auto future = answer.get_future();
    sessions.close(id, [&answer] { answer.set_value(); });
    future.get();
  }

  StubSessions stub;
  base::BackgroundRuntime rt{2};  // two threads, as the program's run time
  std::shared_ptr<FakeChannel> events = std::make_shared<FakeChannel>();
  std::shared_ptr<FakeChannel> video = std::make_shared<FakeChannel>();
  Sessions sessions;
};

// Throws std::bad_variant_access if the message is binary, which fails the test.
std::string text(const FakeChannel::Message& m) { return std::get<std::string>(m); }

TEST(Sessions, IdsCountFromOneAndABlankPeerTakesNone) {
  SessionsFixture f;
  ConnectOpts blank;
  // Made of a space, a tab and the ideographic space U+3000, so trimming ASCII alone would leave
  // something behind. The refused call uses up no id: the next connect still gets 1.
  blank.peer_id = " \t\u3000 ";
  auto refused = f.sessions.connect(blank, f.events, f.video);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "要填對方的 ID");
  EXPECT_EQ(f.sessions.size(), 0u);
  // Blanks inside the id go as well, including the no-break space U+00A0, which leaves 12345678.
  EXPECT_EQ(f.connect(" 12 345\u00a0678 "), 1u);
  EXPECT_EQ(f.connect(), 2u);
  f.events->wait_for(4);  // both sessions have started
  std::lock_guard lk(f.stub.mu);
  ASSERT_EQ(f.stub.configs.size(), 2u);
  // The two sessions start on a pool of two threads, so either may have recorded its configuration
  // first.
  const auto& c = f.stub.configs[0].viewer.peer_id == "12345678" ? f.stub.configs[0] : f.stub.configs[1];
  EXPECT_EQ(c.viewer.peer_id, "12345678");
  EXPECT_EQ(c.viewer.my_name, "desk-7");
  EXPECT_EQ(c.viewer.my_id, "pemvo-desktop");
  EXPECT_EQ(c.viewer.prefer, "auto");
}

TEST(Sessions, ConfigurationFromTheOptions) {
  // Server, relay and key lose the blanks at their ends, the peer id loses inner ones too, and the
  // password keeps all of its own.
  ConnectOpts o;
  o.server = " \u3000id.example:21116\n";
  o.relay = "\trelay.example ";
  o.key = " KEY= ";
  o.force_relay = true;
  o.peer_id = "1 2 3";
  o.password = " pw ";
  o.vp9 = true;
  o.av1 = true;
  o.h264 = true;
  const SessionConfig c = session_config(o, "name");
  EXPECT_EQ(c.connect.server, "id.example:21116");
  EXPECT_EQ(c.connect.relay, "relay.example");
  EXPECT_EQ(c.connect.key, "KEY=");
  EXPECT_TRUE(c.connect.force_relay);
  EXPECT_EQ(c.viewer.peer_id, "123");
  EXPECT_EQ(c.viewer.password, " pw ");  // never trimmed
  EXPECT_TRUE(c.viewer.vp9 && c.viewer.av1 && c.viewer.h264);
  EXPECT_FALSE(c.viewer.vp8 || c.viewer.h265);
}

TEST(Sessions, InputsReadAsLoginSecondFactorOrCommand) {
  struct Case {
    const char* json;
    SessionInput want;
  };
  // Keys may come in any order and a missing password reads as empty. A code given as a number
  // instead of a string also reads as empty; it is not an error.
  const Case cases[] = {
      {R"({"t":"login"})", input::Password{""}},
      {R"({"password":"pw","t":"login"})", input::Password{"pw"}},
      {R"({"t":"2fa","code":123456})", input::SecondFactor{"", false}},
      {R"({"t":"2fa","code":"123456","trust":true})", input::SecondFactor{"123456", true}},
      {R"({"t":"refresh"})", input::Command{rd_viewer::command::Refresh{}}},
  };
  for (const auto& c : cases) {
    auto got = read_session_input(c.json);
    ASSERT_TRUE(got.ok()) << c.json << ": " << got.error().message();
    // Compares which alternative was read; the branches below then compare the contents, for the
    // password and second-factor rows only.
    EXPECT_EQ(got->index(), c.want.index()) << c.json;
    if (auto* p = std::get_if<input::Password>(&*got)) {
      EXPECT_EQ(p->text, std::get<input::Password>(c.want).text);
    } else if (auto* s = std::get_if<input::SecondFactor>(&*got)) {
      EXPECT_EQ(s->code, std::get<input::SecondFactor>(c.want).code);
      EXPECT_EQ(s->trust, std::get<input::SecondFactor>(c.want).trust);
    }
  }
  // An unknown tag, a value that is no object and a tag that is no string all end at the command
  // reader, whose own message must follow the prefix.
  for (const char* bad : {R"({"t":"LOGIN"})", "17", R"({"t":5})"}) {
    auto got = read_session_input(bad);
    ASSERT_FALSE(got.ok()) << bad;
    auto reader = rd_viewer::deserialize_command(bad);
    ASSERT_FALSE(reader.ok());
    EXPECT_EQ(got.error().message(), "看不懂的指令：" + reader.error().message());
  }
}

TEST(Sessions, RouteComesFirstAndHangUpEndsWithoutCode) {
  SessionsFixture f;
  const uint32_t id = f.connect();
  auto first = f.events.get()->wait_for(2);
  ASSERT_GE(first.size(), 2u);
  EXPECT_EQ(text(first[0]), R"({"route":"relay","type":"route"})");
  EXPECT_NE(text(first[1]).find(R"("type":"waiting_accept")"), std::string::npos);
  f.close(id);
  f.close(id);  // a second hang-up changes nothing
  // Exactly three messages: the two hang-ups together produce one end notice, and it carries
  // neither code nor error.
  auto all = f.events->wait_for(3);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(text(all[2]), R"({"type":"ended"})");
  EXPECT_EQ(f.input(id, R"({"t":"login"})").error().message(), "連線已經結束");
}

TEST(Sessions, FailedSessionEndsWithCodeAndError) {
  SessionsFixture f;
  f.stub.behaviour = [](StubSessions&, base::Receiver<SessionInput>&,
                        base::Sender<SessionOutput>&) -> base::Task<SessionEnd> {
    co_return rd_client::ConnectError{"id_not_exist", "ID does not exist"};
  };
  const uint32_t id = f.connect();
  // Once the end notice has arrived the entry must already be gone, or the inputs below could
  // still find it. The first of them is not even JSON, which shows that the table is consulted
  // before the text is parsed.
  auto all = f.events->wait_for(1);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(text(all[0]), R"({"code":"id_not_exist","error":"ID does not exist","type":"ended"})");
  // The session's end took its entry, whatever the input.
  EXPECT_EQ(f.input(id, "not json either").error().message(), "連線已經結束");
  // An id that was never handed out gets the same answer as one that has ended.
  EXPECT_EQ(f.input(99, R"({"t":"login"})").error().message(), "連線已經結束");
}

TEST(Sessions, BadCommandLeavesTheSessionUntouched) {
  SessionsFixture f;
  const uint32_t id = f.connect();
  base::Status st = f.input(id, R"({"t":"LOGIN"})");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("看不懂的指令：", 0), 0u);
  ASSERT_TRUE(f.input(id, R"({"t":"login","password":"x"})").ok());
  auto inputs = f.stub.wait_inputs(1);
  // Only the good input arrived; the refused one neither reached the session nor ended it.
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(std::get<input::Password>(inputs[0]).text, "x");
}

TEST(Sessions, ThousandInputsReachTheSessionInCallOrder) {
  SessionsFixture f;
  const uint32_t id = f.connect();
  constexpr int kCalls = 1000;
  std::mutex mu;
  std::condition_variable cv;
  int answered = 0, failed = 0;
  for (int i = 0; i < kCalls; ++i) {
    const std::string json = R"({"t":"login","password":")" + std::to_string(i) + R"("})";
    // Does not wait for one answer before making the next call, so many inputs are under way at
    // once and their order rests on Sessions alone. The callbacks use locals by reference, so the
    // test has to wait for all the answers before it goes on.
    f.sessions.input(id, json, [&](base::Status st) {
      std::lock_guard lk(mu);
      ++answered;
      if (!st.ok()) ++failed;
      cv.notify_all();
    });
  }
  {
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(30), [&] { return answered == kCalls; });
    ASSERT_EQ(answered, kCalls);
    EXPECT_EQ(failed, 0);
  }
  // Sent after every input was answered, so Close must be the last of 1001 recorded items.
  f.close(id);
  auto inputs = f.stub.wait_inputs(kCalls + 1);
  ASSERT_EQ(inputs.size(), size_t(kCalls + 1));
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_EQ(std::get<input::Password>(inputs[i]).text, std::to_string(i)) << i;
  }
  EXPECT_TRUE(std::holds_alternative<input::Close>(inputs.back()));
}

TEST(Sessions, PageThatStopsTakingEventsEndsTheSession) {
  SessionsFixture f;
  f.stub.behaviour = [](StubSessions&, base::Receiver<SessionInput>&,
                        base::Sender<SessionOutput>& out) -> base::Task<SessionEnd> {
    for (;;) {
      SessionOutput e = rd_viewer::Event(rd_viewer::event::Rtt{1.0});
      // send() yields false once nobody receives any more; that is how the endless loop learns
      // that the page is gone.
      if (!co_await out.send(std::move(e))) co_return std::nullopt;
    }
  };
  // Set before connect(), so that the very first event is refused.
  f.events->refuse();
  f.connect();
  // The end notice is refused as well; the session is gone from the table.
  for (int i = 0; i < 2000 && f.sessions.size() > 0; ++i) {
    // No message will announce the end, so the table's size is polled, for at most 2000 times 10
    // ms, or 20 seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(f.sessions.size(), 0u);
}

// Key and delta frames carry different filler bytes, so a packet's payload shows which kind it
// came from.
rd_viewer::ScreenFrame frame(bool key, uint8_t display, size_t size = 400) {
  rd_viewer::ScreenFrame fr;
  fr.key = key;
  fr.codec = 2;
  fr.display = display;
  fr.data = rd_proto::Bytes(std::vector<uint8_t>(size, key ? 0x4b : 0x44));
  return fr;
}

TEST(Sessions, StalledPageLosesDeltasButKeepsKeyFramesAndEvents) {
  SessionsFixture f(SessionLimits{.unsent = 1000});
  // Sends, in order (packets of 412 or 415 bytes): key 0, delta 0, delta 0
  // (it would take the page past 1000 unsent bytes), delta 0, delta 0,
  // delta 1, an event, key 0; then inputs.
  f.stub.behaviour = [](StubSessions& self, base::Receiver<SessionInput>& in,
                        base::Sender<SessionOutput>& out) -> base::Task<SessionEnd> {
    // Key 0 (415) and delta 0 (412) make 827 unsent bytes; another 412 would make 1239, so that
    // delta is dropped, and with it the deltas of display 0 that follow, which cannot be decoded
    // without it. Delta 1 would not fit either. The last key frame is sent although it too goes
    // past 1000.
    const std::pair<bool, uint8_t> frames[] = {{true, 0},  {false, 0}, {false, 0}, {false, 0},
                                               {false, 0}, {false, 1}, {true, 0}};
    int n = 0;
    for (auto [key, display] : frames) {
      if (n++ == 6) {
        SessionOutput e = rd_viewer::Event(rd_viewer::event::Rtt{2.0});
        co_await out.send(std::move(e));
      }
      SessionOutput v = rd_client::output::Video{frame(key, display), nullptr};
      co_await out.send(std::move(v));
    }
    co_return co_await self.take_inputs(in);
  };
  // The page never reads: everything sent stays unsent.
  struct StalledVideo : FakeChannel {
    // Replaces the base class's counter with the sum of all that was ever sent, so it never falls.
    // messages() takes the channel's lock, so this must not be called with that lock held.
    size_t unsent_bytes() const override {
      size_t n = 0;
      for (const auto& m : messages()) n += std::get<std::vector<uint8_t>>(m).size();
      return n;
    }
  };
  // Swapped in before connect(), which hands the channel over to the session.
  f.video = std::make_shared<StalledVideo>();
  const uint32_t id = f.connect();
  auto events = f.events->wait_for(1);
  ASSERT_EQ(events.size(), 1u);  // the event was never dropped
  auto video = f.video->wait_for(3);
  ASSERT_EQ(video.size(), 3u);
  const bool want_key[] = {true, false, true};
  // Byte 1 of a packet is its key flag.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(std::get<std::vector<uint8_t>>(video[i])[1], want_key[i]) << i;
  f.close(id);
  auto inputs = f.stub.wait_inputs(3);
  ASSERT_EQ(inputs.size(), 3u);
  // The test itself sends only the hang-up, so these commands come from Sessions: one refresh for
  // each display that lost a delta. Display 0 lost three and still asks only once.
  const int32_t want_display[] = {0, 1};
  for (int i = 0; i < 2; ++i) {
    auto& cmd = std::get<input::Command>(inputs[i]).command;
    EXPECT_EQ(std::get<rd_viewer::command::RefreshDisplay>(cmd).display, want_display[i]);
  }
  EXPECT_TRUE(std::holds_alternative<input::Close>(inputs[2]));
}

// Events count against the cap as video does: while the page holds more
// than the cap unsent, the pump takes nothing, the session's queue fills and
// its sends wait (so it reads nothing more from the host); once the page
// reads again everything arrives.
TEST(Sessions, StalledPageHoldsTheSessionBackOverTheCap) {
  SessionsFixture f(SessionLimits{.unsent = 1000});
  constexpr int kEvents = 500;
  std::atomic<int> sending{0};
  f.stub.behaviour = [&sending](StubSessions& self, base::Receiver<SessionInput>& in,
                                base::Sender<SessionOutput>& out) -> base::Task<SessionEnd> {
    for (int i = 0; i < kEvents; ++i) {
      // Counted before the send, so the number includes the send that is still waiting.
      sending = i + 1;
      // One event of 600 characters stays under the cap of 1000, so a second is still taken; the
      // two together exceed it.
      SessionOutput e = rd_viewer::Event(rd_viewer::event::Clipboard{std::string(600, 'c')});
      if (!co_await out.send(std::move(e))) co_return std::nullopt;
    }
    co_return co_await self.take_inputs(in);
  };
  f.events->stall();
  f.connect();
  // Two events take the page past the cap; then the session's 64 places
  // fill and its next send waits.
  f.events->wait_for(2);
  // Two events taken by the page, a full queue, and one send that cannot complete: 2 + 64 + 1 =
  // 67.
  const int held = 2 + int(kSessionQueue) + 1;
  for (int i = 0; i < 2000 && sending < held; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(sending.load(), held);
  // Still two messages: nothing slipped through while the queue filled up.
  EXPECT_EQ(f.events->messages().size(), 2u);
  f.events->read_again();
  f.events->wait_for(kEvents);
  EXPECT_EQ(f.events->messages().size(), size_t(kEvents));
}

// What the page channels hold counts against the session's own budget: a
// stalled page with the cap's worth of texts keeps the session from taking
// room for another (so it reads no more from the host), and once the page
// reads again everything arrives.
TEST(Sessions, WhatThePageHoldsCountsAgainstTheSessionBudget) {
  constexpr size_t kText = 2400;
  constexpr int kTexts = 20;
  SessionsFixture f(SessionLimits{.unsent = 10000});
  std::atomic<int> asking{0}, taken{0};
  std::shared_ptr<rd_client::QueueBudget> budget;
  f.stub.behaviour = [&](StubSessions& self, base::Receiver<SessionInput>& in,
                         base::Sender<SessionOutput>& out) -> base::Task<SessionEnd> {
    {
      std::lock_guard lk(self.mu);
      // The runner stored this session's configuration before it called this behaviour, and only
      // one session runs here, so back() is the right one.
      budget = self.configs.back().budget;
    }
    for (int i = 0; i < kTexts; ++i) {
      asking = i + 1;
      // Between `asking` and `taken` lies only this wait, so 5 asked and 4 taken means that the
      // session is stuck here and not in send().
      auto held = co_await budget->take(kText);
      taken = i + 1;
      // The reservation travels with the event to the page channel, so its room stays taken until
      // the channel lets go of it.
      SessionOutput e = rd_client::output::Event(
          rd_viewer::Event(rd_viewer::event::Clipboard{std::string(kText, 'c')}), std::move(held));
      if (!co_await out.send(std::move(e))) co_return std::nullopt;
    }
    co_return co_await self.take_inputs(in);
  };
  f.events->stall();
  f.connect();
  // Four texts and their JSON fit in 10000 bytes; the fifth waits for room.
  auto held = f.events->wait_for(4);
  for (int i = 0; i < 2000 && asking < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(held.size(), 4u);
  size_t bytes = 0;
  for (const auto& m : held) bytes += text(m).size();
  // Each text reserved 2400 bytes, but its JSON is longer. The budget must match what the page
  // really holds, so the comparison uses the length of the messages.
  EXPECT_EQ(budget->queued(), bytes);
  EXPECT_EQ(asking.load(), 5);
  EXPECT_EQ(taken.load(), 4);
  // Drops the stored reservations, which frees the room that the fifth text is waiting for.
  f.events->read_again();
  EXPECT_EQ(f.events->wait_for(kTexts).size(), size_t(kTexts));
}

TEST(VideoPacket, Layout) {
  rd_viewer::ScreenFrame delta = frame(false, 3, 5);
  delta.pts = -2;
  const auto d = encode_video_packet(delta);
  // Twelve header bytes: codec, key flag, display, length of the codec name (0 for a delta), then
  // the time stamp as 8 little-endian bytes, where -2 becomes fe followed by seven ff. The payload
  // follows directly.
  const std::vector<uint8_t> want_delta = {2, 0, 3, 0, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                           0x44, 0x44, 0x44, 0x44, 0x44};
  EXPECT_EQ(d, want_delta);

  rd_viewer::ScreenFrame key = frame(true, 1, 2);
  key.pts = 0x0102030405060708;
  const auto k = encode_video_packet(key);
  // A key frame also names its codec: length 3 in byte 3, and "vp8" between the time stamp and the
  // payload. These three bytes are why a 400-byte frame makes a packet of 415 bytes as a key frame
  // and 412 as a delta.
  const std::vector<uint8_t> want_key = {2,   1,   1,   3,   8,   7,   6,    5,    4, 3, 2, 1,
                                         'v', 'p', '8', 0x4b, 0x4b};
  EXPECT_EQ(k, want_key);
}

}  // namespace
}  // namespace pemvo::desktop
