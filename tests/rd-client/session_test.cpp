// The session loop against a host played by the test over loopback: what
// reaches the host and in which order, how the session ends, back-pressure
// from a stopped page and the probe ticks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "rd_client/session.h"
#include "rd_core/frame.h"
#include "rd_rules/messages.h"

namespace pemvo::rd_client {
namespace {

namespace asio = boost::asio;
namespace rp = rd_proto;
using namespace std::chrono_literals;

// The host's end: blocking socket calls on the test's threads.
class FakeHost {
 public:
  FakeHost() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_fd_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~FakeHost() {
    if (fd_ >= 0) ::close(fd_);
    ::close(listen_fd_);
  }
  uint16_t port() const { return port_; }
  void accept() { fd_ = ::accept(listen_fd_, nullptr, nullptr); }

  bool write_all(const std::vector<uint8_t>& b) {
    size_t at = 0;
    while (at < b.size()) {
      const ssize_t n = ::send(fd_, b.data() + at, b.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }
  bool send(const rp::Message& m) { return write_all(*rd_core::encode_frame(rp::encode_message(m))); }
  bool read_exact(uint8_t* p, size_t n) {
    size_t at = 0;
    while (at < n) {
      const ssize_t r = ::recv(fd_, p + at, n - at, 0);
      if (r <= 0) return false;
      at += static_cast<size_t>(r);
    }
    return true;
  }
  // One payload, or nullopt at the end of the stream.
  std::optional<std::vector<uint8_t>> read_frame() {
    uint8_t h[4] = {};
    if (!read_exact(h, 1)) return std::nullopt;
    const size_t len = (h[0] & 3u) + 1;
    if (len > 1 && !read_exact(h + 1, len - 1)) return std::nullopt;
    uint32_t v = 0;
    for (size_t i = 0; i < len; ++i) v |= uint32_t{h[i]} << (8 * i);
    std::vector<uint8_t> payload(v >> 2);
    if (!payload.empty() && !read_exact(payload.data(), payload.size())) return std::nullopt;
    return payload;
  }
  std::optional<rp::Message> read_message() {
    auto f = read_frame();
    if (!f) return std::nullopt;
    auto m = rp::decode_message<rp::Message>(std::span<const uint8_t>(*f));
    if (!m.ok()) return std::nullopt;
    return std::move(*m);
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

 private:
  int listen_fd_ = -1;
  int fd_ = -1;
  uint16_t port_ = 0;
};

rp::Message hash_message() {
  rp::Hash h;
  h.salt = "salt";
  h.challenge = "chal";
  rp::Message m;
  m.set_hash(std::move(h));
  return m;
}
rp::Message login_error(std::string text) {
  rp::LoginResponse r;
  r.set_error(std::move(text));
  rp::Message m;
  m.set_login_response(std::move(r));
  return m;
}
rp::Message login_ok() {
  rp::LoginResponse r;
  r.set_peer_info(rp::PeerInfo{});
  rp::Message m;
  m.set_login_response(std::move(r));
  return m;
}
rp::Message video(size_t bytes, int64_t pts) {
  return rd_rules::video_frame_message(std::vector<uint8_t>(bytes, 0x5A), pts % 30 == 0, pts, 0,
                                       rd_core::VideoCodec::H264);
}

// A session on a direct stream to the fake host, run on its own thread; the
// page's ends of the two channels stay with the test.
class Session {
 public:
  explicit Session(FakeHost& host, ClientTiming timing = {}, std::shared_ptr<QueueBudget> budget = nullptr) {
    TcpSocket s(rt_.executor());
    s.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), host.port()));
    host.accept();
    PeerConnection peer{own_socket(std::move(s)), {}, "direct"};
    rd_viewer::ViewerConfig cfg;
    cfg.peer_id = "123456789";
    cfg.hwid = {7};
    thread_ = std::thread([this, cfg = std::move(cfg), peer = std::move(peer), in_rx = std::move(in_.second),
                           out_tx = std::move(out_.first), timing, budget = std::move(budget)]() mutable {
      end_ = rt_.block_on(drive_session(std::move(cfg), std::move(peer), std::move(in_rx), std::move(out_tx), timing,
                                        std::move(budget), hang_up_));
      done_ = true;
    });
  }
  ~Session() {
    { auto gone = std::move(in_.first); }  // a closed input ends a session still running
    if (thread_.joinable()) thread_.join();
  }

  // The page's hang-up, as the desktop makes it.
  void hang_up() {
    hang_up_.cancel();
    put(input::Close{});
  }
  // Page input from the test thread.
  void put(SessionInput in) {
    while (in_.first.try_send(in) == base::TrySend::Full) std::this_thread::sleep_for(1ms);
  }
  // The next output within `limit` (polled: the page is another thread).
  std::optional<SessionOutput> next(std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
      if (auto o = output.try_receive()) return o;
      if (done_ && output.size() == 0) return std::nullopt;
      std::this_thread::sleep_for(1ms);
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
  }
  SessionEnd finish() {
    thread_.join();
    return end_;
  }
  // Whether the session ends within `limit`.
  bool ended_within(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    return done_;
  }

 private:
  base::Runtime rt_;
  base::CancelToken hang_up_;
  std::pair<base::Sender<SessionInput>, base::Receiver<SessionInput>> in_ = base::channel<SessionInput>(64);
  std::pair<base::Sender<SessionOutput>, base::Receiver<SessionOutput>> out_ = base::channel<SessionOutput>(64);

 public:
  base::Receiver<SessionOutput>& output = out_.second;

 private:
  std::thread thread_;
  SessionEnd end_;
  std::atomic<bool> done_{false};
};

std::string event_type_of(const std::optional<SessionOutput>& o) {
  if (!o) return "<none>";
  if (std::holds_alternative<output::Route>(*o)) return "route";
  if (std::holds_alternative<output::Video>(*o)) return "video";
  return std::string(rd_viewer::event_type(std::get<output::Event>(*o).event));
}

TEST(SessionDriver, UnsealedStreamOpensWithAnEmptyFrameAndEndsWhenTheHostCloses) {
  FakeHost host;
  Session s(host);
  auto first = host.read_frame();  // before the host sent anything
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->empty());
  EXPECT_EQ(event_type_of(s.next()), "route");
  host.shutdown_write();
  auto closed = s.next();
  ASSERT_EQ(event_type_of(closed), "closed");
  EXPECT_EQ(std::get<rd_viewer::event::Closed>(std::get<output::Event>(*closed).event).reason, kPeerClosed);
  EXPECT_FALSE(s.finish().has_value());
  EXPECT_FALSE(host.read_frame());  // the session shut its side down
}

TEST(SessionDriver, ACloseInsideAFrameIsAnIoFailureWithoutClosedEvent) {
  FakeHost host;
  Session s(host);
  ASSERT_TRUE(host.read_frame());
  auto whole = *rd_core::encode_frame(rp::encode_message(hash_message()));
  whole.resize(whole.size() - 2);
  ASSERT_TRUE(host.write_all(whole));
  host.shutdown_write();
  auto end = s.finish();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->code, "io");
  EXPECT_EQ(end->message, "connection closed mid-packet");
  EXPECT_EQ(event_type_of(s.next(0ms)), "route");
  EXPECT_EQ(event_type_of(s.next(0ms)), "<none>");
}

TEST(SessionDriver, PageInputsRacedAgainstStreamingFramesReachTheHostOnceAndInOrder) {
  FakeHost host;
  Session s(host);
  ASSERT_TRUE(host.read_frame());
  ASSERT_TRUE(host.send(hash_message()));
  ASSERT_TRUE(host.read_message());  // the login request without a password
  ASSERT_TRUE(host.send(login_error("2FA Required")));

  // The page drains its outputs while the host streams and reads.
  std::atomic<bool> stop{false};
  std::atomic<bool> asked{false};
  std::thread pump([&] {
    while (!stop) {
      auto o = s.output.try_receive();
      if (!o) {
        std::this_thread::sleep_for(100us);
      } else if (auto* e = std::get_if<output::Event>(&*o); e && rd_viewer::event_type(e->event) == "need2fa") {
        asked = true;
      }
    }
  });
  std::thread streamer([&] {
    for (int i = 0; !stop && i < 100000; ++i) {
      if (!host.send(video(512, i))) break;
    }
  });
  // Once the viewer knows a second factor is asked for, race.
  for (int i = 0; i < 10000 && !asked; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(asked);
  constexpr int kInputs = 300;
  std::vector<std::string> sent;
  for (int i = 0; i < kInputs; ++i) {
    if (i % 7 == 3) {
      s.put(input::Password{"pw" + std::to_string(i)});
      sent.push_back("login");
    } else {
      const std::string code = std::to_string(100000 + i);
      s.put(input::SecondFactor{code, i % 2 == 0});
      sent.push_back(code);
    }
  }
  s.put(input::Close{});
  std::vector<std::string> got;
  while (auto m = host.read_message()) {
    if (m->has_auth_2fa()) got.push_back(m->auth_2fa()->code);
    if (m->has_login_request()) got.push_back("login");
  }
  stop = true;
  streamer.join();
  pump.join();
  EXPECT_FALSE(s.finish().has_value());
  // Every input arrives once, in order.
  // Every password goes out (a Hash has come); count them apart.
  EXPECT_EQ(std::count(got.begin(), got.end(), "login"), std::count(sent.begin(), sent.end(), "login"));
  got.erase(std::remove(got.begin(), got.end(), "login"), got.end());
  sent.erase(std::remove(sent.begin(), sent.end(), "login"), sent.end());
  EXPECT_EQ(got, sent);
}

TEST(SessionDriver, StoppedPageHoldsAtSixtyFourItemsOrSixtyFourMebibytes) {
  struct Case {
    size_t frame_bytes;
    size_t frames;
    size_t held;  // items queued when the session stops
  };
  for (const Case c : {Case{1000, 150, 64}, Case{2u << 20, 40, 32}}) {
    SCOPED_TRACE(c.frame_bytes);
    FakeHost host;
    Session s(host);
    ASSERT_TRUE(host.read_frame());
    ASSERT_EQ(event_type_of(s.next()), "route");
    std::thread streamer([&] {
      for (size_t i = 0; i < c.frames; ++i) {
        if (!host.send(video(c.frame_bytes, static_cast<int64_t>(i)))) break;
      }
    });
    // Taken one at a time, each only once the queue is back at its limit:
    // the queue never holds more, and every frame arrives in order.
    size_t received = 0;
    while (received < c.frames) {
      const size_t expect = std::min(c.held, c.frames - received);
      const auto until = std::chrono::steady_clock::now() + 20s;
      while (s.output.size() < expect && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_EQ(s.output.size(), expect) << "after " << received;
      auto o = s.output.try_receive();
      ASSERT_TRUE(o && std::holds_alternative<output::Video>(*o));
      EXPECT_EQ(std::get<output::Video>(*o).frame.pts, static_cast<int64_t>(received));
      ++received;
    }
    streamer.join();
    s.put(input::Close{});
    EXPECT_FALSE(s.finish().has_value());
  }
}

// A budget that keeps room ahead for what the next frame may decode to has
// the session stop reading while less than that is free: with 8 MiB and
// 4 MiB ahead, a stopped page holds five frames of 1 MiB, not eight.
TEST(SessionDriver, RoomAheadStopsTheReadingEarlier) {
  constexpr size_t kMiB = 1u << 20, kFrames = 12;
  for (const auto& [ahead, held] : {std::pair<size_t, size_t>{0, 8}, {4 * kMiB, 5}}) {
    SCOPED_TRACE(ahead);
    FakeHost host;
    Session s(host, {}, std::make_shared<QueueBudget>(8 * kMiB, ahead));
    ASSERT_TRUE(host.read_frame());
    ASSERT_EQ(event_type_of(s.next()), "route");
    std::thread streamer([&] {
      for (size_t i = 0; i < kFrames; ++i) {
        if (!host.send(video(kMiB, static_cast<int64_t>(i)))) break;
      }
    });
    // Taken one at a time, each once the queue is back where it stops.
    for (size_t i = 0; i < kFrames; ++i) {
      const size_t expect = std::min(held, kFrames - i);
      const auto until = std::chrono::steady_clock::now() + 20s;
      while (s.output.size() < expect && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_EQ(s.output.size(), expect) << "after " << i;
      auto o = s.output.try_receive();
      ASSERT_TRUE(o && std::holds_alternative<output::Video>(*o));
      EXPECT_EQ(std::get<output::Video>(*o).frame.pts, static_cast<int64_t>(i));
    }
    streamer.join();
    s.put(input::Close{});
    EXPECT_FALSE(s.finish().has_value());
  }
}

// A page that has stopped taking what it was sent can still hang up, and
// its Close ends the session at once: whether the session, short of room
// ahead, reads nothing more from the host (frames of 1 MiB against 8 MiB
// with 4 MiB ahead), or holds a frame it cannot hand over because the
// page's queue is full (small frames, room to spare).
TEST(SessionDriver, HangUpEndsASessionThatWaitsForThePage) {
  constexpr size_t kMiB = 1u << 20;
  struct Case {
    size_t frame_bytes, frames, limit, ahead, held;
  };
  for (const Case c : {Case{kMiB, 12, 8 * kMiB, 4 * kMiB, 5}, Case{1000, 100, 64 * kMiB, 0, 64}}) {
    SCOPED_TRACE(c.frame_bytes);
    FakeHost host;
    Session s(host, {}, std::make_shared<QueueBudget>(c.limit, c.ahead));
    ASSERT_TRUE(host.read_frame());
    ASSERT_EQ(event_type_of(s.next()), "route");
    std::thread streamer([&] {
      for (size_t i = 0; i < c.frames; ++i) {
        if (!host.send(video(c.frame_bytes, static_cast<int64_t>(i)))) break;
      }
    });
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (s.output.size() < c.held && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(s.output.size(), c.held);
    s.hang_up();
    EXPECT_TRUE(s.ended_within(10s)) << "the hang-up waited for the page";
    // Should it not have ended, the page taking its frames lets it.
    while (!s.ended_within(1ms)) (void)s.output.try_receive();
    streamer.join();
    EXPECT_FALSE(s.finish().has_value());
  }
}

// Texts the host sizes count against the same 64 MiB as video: a stopped
// page holds the session at 32 clipboard texts of 2 MiB, not 64.
TEST(SessionDriver, StoppedPageHoldsHostSizedEventsWithinTheBudget) {
  constexpr size_t kText = 2u << 20, kTexts = 40, kHeld = 32;
  FakeHost host;
  Session s(host);
  ASSERT_TRUE(host.read_frame());
  ASSERT_EQ(event_type_of(s.next()), "route");
  ASSERT_TRUE(host.send(hash_message()));
  ASSERT_TRUE(host.read_message());  // the login request
  ASSERT_TRUE(host.send(login_ok()));
  for (std::string type; type != "connected";) {
    type = event_type_of(s.next());
    ASSERT_NE(type, "<none>");
  }
  std::thread streamer([&] {
    for (size_t i = 0; i < kTexts; ++i) {
      rp::Clipboard clip;
      clip.content = rp::Bytes(std::vector<uint8_t>(kText, uint8_t('a' + i % 26)));
      rp::Message m;
      m.set_clipboard(std::move(clip));
      if (!host.send(m)) break;
    }
  });
  size_t received = 0;
  while (received < kTexts) {
    const size_t expect = std::min(kHeld, kTexts - received);
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (s.output.size() < expect && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(s.output.size(), expect) << "after " << received;
    auto o = s.output.try_receive();
    ASSERT_TRUE(o && std::holds_alternative<output::Event>(*o));
    const auto& text = std::get<rd_viewer::event::Clipboard>(std::get<output::Event>(*o).event).text;
    EXPECT_EQ(text.size(), kText);
    EXPECT_EQ(text[0], char('a' + received % 26));
    ++received;
  }
  streamer.join();
  s.put(input::Close{});
  EXPECT_FALSE(s.finish().has_value());
}

TEST(SessionDriver, TicksWaitForTheLoginThenCatchUp) {
  FakeHost host;
  ClientTiming t;
  t.tick = 100ms;
  Session s(host, t);
  ASSERT_TRUE(host.read_frame());
  const auto login_at = std::chrono::steady_clock::now() + 350ms;
  ASSERT_TRUE(host.send(hash_message()));
  ASSERT_TRUE(host.read_message());
  std::this_thread::sleep_until(login_at);  // the host takes its time to accept
  ASSERT_TRUE(host.send(login_ok()));
  std::vector<int64_t> probes;
  while (probes.size() < 4) {
    auto m = host.read_message();
    ASSERT_TRUE(m) << "after " << probes.size() << " probes";
    ASSERT_TRUE(m->has_test_delay()) << "only probes after the login";
    EXPECT_TRUE(m->test_delay()->from_client);
    probes.push_back(m->test_delay()->time);
  }
  // The three ticks due before the login come at once, the next on time.
  EXPECT_GE(probes[0], 350);
  EXPECT_LT(probes[2] - probes[0], 60);
  EXPECT_GE(probes[3], 400);
  s.put(input::Close{});
  EXPECT_FALSE(s.finish().has_value());
}

}  // namespace
}  // namespace pemvo::rd_client
