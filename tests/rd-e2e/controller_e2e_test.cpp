// Whole sessions: our controller (run_session) against `pemvo-agent rd up`
// on a private Xvfb, found through the stand-in ID server, reached on the
// LAN, by a punched connection or through the stand-in relay.
#include <sys/socket.h>
#include <unistd.h>

#include "e2e_rig.h"

namespace pemvo::rd_client {
namespace {

using namespace e2e;
using namespace std::chrono_literals;
using test_support::FixtureProcess;
using Json = FixtureProcess::Json;

// One rig serves the three routes in turn. The ID server's answer is set before the controller
// starts, and the session is closed before the next route begins.
TEST(ControllerE2e, EveryRoadReachesASealedSession) {
  Rig rig;
  ASSERT_TRUE(rig.ready());
  struct Case {
    const char* route;
    Json step;
  };
  const Case cases[] = {
      {"lan", {{"do", "lan"}}},
      {"direct", {{"do", "punch"}}},
      // Nothing listens at port 9: the direct attempt fails and the relay
      // that the ID server arranges with the host is joined.
      {"relay", {{"do", "address"}, {"addr", "127.0.0.1:9"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    rig.punch(c.step);
    Controller ctl(rig.config(kPassword));
    auto ev = ctl.next_event();
    ASSERT_EQ(type_of(ev), "connected") << rig.agent().log();
    const auto& connected = std::get<rd_viewer::event::Connected>(*ev);
    EXPECT_TRUE(connected.secure);
    EXPECT_EQ(connected.peer.hostname, "e2e-host");
    EXPECT_EQ(ctl.route, c.route);
    // The still screen's first key frame, in the codec the host chose.
    EXPECT_TRUE(ctl.wait_videos(1)) << rig.agent().log();
    // Comparing the whole set also proves that no video came in another codec.
    EXPECT_EQ(ctl.codecs, std::set<uint8_t>{4});
    ctl.put(input::Close{});
    // An empty result here is what a session closed on request leaves behind.
    EXPECT_FALSE(ctl.finish().has_value());
  }
}

// The ID server is told to offer the LAN route, so reaching the relay shows that the setting won
// over an available direct connection.
TEST(ControllerE2e, ForcedRelayStillAsksTheServerButNeverGoesDirect) {
  Rig rig;
  ASSERT_TRUE(rig.ready());
  rig.punch({{"do", "lan"}});  // the host would take a direct connection
  SessionConfig cfg = rig.config(kPassword);
  cfg.connect.force_relay = true;
  Controller ctl(std::move(cfg));
  auto ev = ctl.next_event();
  ASSERT_EQ(type_of(ev), "connected") << rig.agent().log();
  EXPECT_EQ(ctl.route, "relay");
  auto req = rig.id().wait_for("punch_request", 5s);
  ASSERT_TRUE(req);
  EXPECT_EQ((*req)["nat_type"], 2);
  EXPECT_EQ((*req)["force_relay"], true);
  EXPECT_TRUE(rig.relay().wait_for("paired", 5s));
  // This looks for the absence of the host's log line about a direct connection on the same
  // subnet, so the text has to match the agent's wording.
  EXPECT_EQ(rig.agent().log().find("同網段直連"), std::string::npos);
}

// Sits between the controller and the host and keeps what the controller
// sends.
class Tap {
 public:
  // Port 0 is bound on loopback, and getsockname then tells which port the system picked. The
  // socket listens from here on, so a controller that connects before start() waits in the queue.
  Tap() {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 1);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  // The order matters: shutdown wakes threads blocked in recv, join waits for them, and only then
  // are the descriptors closed, so no thread can touch a number that was reused.
  ~Tap() {
    for (int fd : {listen_, front_, back_}) {
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    for (int fd : {listen_, front_, back_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Accepts the controller, connects to the host and copies both ways.
  void start(const std::string& host_addr) {
    // Blocks until the controller connects, so the controller must already be running.
    front_ = ::accept(listen_, nullptr, nullptr);
    back_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in h{};
    h.sin_family = AF_INET;
    h.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Only the port after the last colon is used; the connection itself goes to loopback.
    h.sin_port = htons(static_cast<uint16_t>(std::stoi(host_addr.substr(host_addr.rfind(':') + 1))));
    // On failure this leaves start() before any thread exists, and the destructor then has nothing
    // to join.
    ASSERT_EQ(::connect(back_, reinterpret_cast<sockaddr*>(&h), sizeof h), 0);
    // The controller's direction is recorded; the host's replies are merely passed on.
    threads_.emplace_back([this] { copy(front_, back_, true); });
    threads_.emplace_back([this] { copy(back_, front_, false); });
  }
  // Returns a copy made under the lock, because the copying thread may still be adding bytes.
  std::vector<uint8_t> sent() {
    std::lock_guard lk(mu_);
    return sent_;
  }

 private:
  // Runs until the sender closes, or a receive or send fails, and then passes the end of the
  // stream on to the other side.
  void copy(int from, int to, bool keep) {
    uint8_t buf[65536];
    for (;;) {
      const ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (keep) {
        // Bytes are recorded before they are forwarded, so whatever the host reacts to is already
        // in sent_.
        std::lock_guard lk(mu_);
        sent_.insert(sent_.end(), buf, buf + n);
      }
      // A short send also ends the copy. MSG_NOSIGNAL turns a closed peer into an error instead of
      // a signal that would end the test program.
      if (::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::shutdown(to, SHUT_WR);
  }
  // -1 marks a descriptor that was not opened, which the destructor skips.
  int listen_ = -1, front_ = -1, back_ = -1;
  uint16_t port_ = 0;
  // Guards sent_, which the copying thread and the test both use.
  std::mutex mu_;
  std::vector<uint8_t> sent_;
  std::vector<std::thread> threads_;
};

// The frames of a byte stream (whole ones only).
std::vector<std::vector<uint8_t>> frames_of(const std::vector<uint8_t>& bytes) {
  rd_core::FrameBuffer buf;
  buf.append(bytes);
  std::vector<std::vector<uint8_t>> out;
  for (;;) {
    auto f = rd_core::decode_frame(buf);
    // An error and an incomplete last frame both end the list quietly, so callers check how many
    // frames they got.
    if (!f.ok() || !f->has_value()) return out;
    out.push_back(std::move(**f));
  }
}

// Runs the session through a Tap, so the bytes themselves show that nothing was sealed, not just
// the controller's own flag.
TEST(ControllerE2e, WithoutTheServersSignatureTheSessionIsUnsealed) {
  Rig rig;
  ASSERT_TRUE(rig.ready());
  Tap tap;
  // The server hands out the tap's address in place of the host's, and leaves out the signed key.
  rig.punch({{"do", "lan"}, {"pk", "none"}, {"addr", tap.addr()}});
  Controller ctl(rig.config(kPassword));
  // The host reports its own address to the ID server in this message. The tap needs it to know
  // where to connect.
  auto local = rig.id().wait([](const Json& e) { return e.value("kind", "") == "LocalAddr"; }, 10s);
  ASSERT_TRUE(local);
  tap.start((*local)["fields"]["local_addr"].get<std::string>());
  auto ev = ctl.next_event();
  ASSERT_EQ(type_of(ev), "connected") << rig.agent().log();
  EXPECT_FALSE(std::get<rd_viewer::event::Connected>(*ev).secure);
  ctl.put(input::Close{});
  EXPECT_FALSE(ctl.finish().has_value());

  const auto sent = tap.sent();
  ASSERT_FALSE(sent.empty());
  // 0x00 is the header of a frame with no payload. In this session it takes the place of the
  // controller's key message.
  EXPECT_EQ(sent[0], 0x00);  // an empty frame before anything else
  auto frames = frames_of(sent);
  ASSERT_GE(frames.size(), 2u);
  bool login_seen = false;
  // Starts at 1 to skip the empty frame. Each later frame must parse as a plain message, which
  // sealed bytes would not be expected to do.
  for (size_t i = 1; i < frames.size(); ++i) {
    auto m = rd_proto::decode_message<rd_proto::Message>(std::span<const uint8_t>(frames[i]));
    ASSERT_TRUE(m.ok()) << "frame " << i << " is not in the clear";
    EXPECT_FALSE(m->has_public_key());
    login_seen = login_seen || m->has_login_request();
  }
  EXPECT_TRUE(login_seen);
}

// Tries a damaged signature and one made out for another ID. Both must end in the same closed
// event, with no further event after it.
TEST(ControllerE2e, ABadSignatureEndsTheSessionBeforeAnyByteGoesOut) {
  Rig rig;
  ASSERT_TRUE(rig.ready());
  for (const char* pk : {"bad_sig", "other_id"}) {
    SCOPED_TRACE(pk);
    rig.punch({{"do", "lan"}, {"pk", pk}});
    Controller ctl(rig.config(kPassword));
    auto ev = ctl.next_event();
    ASSERT_EQ(type_of(ev), "closed");
    EXPECT_EQ(std::get<rd_viewer::event::Closed>(*ev).reason, rd_viewer::kSignedKeyRefused);
    EXPECT_EQ(type_of(ctl.next_event(2s)), "<none>");
    EXPECT_FALSE(ctl.finish().has_value());
    // The route is still set: the connection was made, and the refusal came after it.
    EXPECT_EQ(ctl.route, "lan");
  }
  // The host got nothing to answer its SignedId with.
  EXPECT_TRUE(rig.agent().wait_log("對方在握手前就關了", 5s)) << rig.agent().log();
}

// One session goes through a refused password, a correct one and then a code, all over the same
// connection and without starting again.
TEST(ControllerE2e, WrongPasswordAsksAgainAndATotpCodeLogsIn) {
  if (!test_support::have_program("oathtool")) GTEST_SKIP() << "oathtool missing";
  Rig rig;
  ASSERT_TRUE(rig.ready());
  const std::string secret = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";
  // The second factor is put into the host's identity before the controller connects, so this
  // login has to ask for it.
  rig.edit_identity([&](rd_host::Identity& i) { i.totp = secret; });
  rig.punch({{"do", "lan"}});
  Controller ctl(rig.config("not-the-password"));
  auto ev = ctl.next_event();
  ASSERT_EQ(type_of(ev), "need_password") << rig.agent().log();
  EXPECT_EQ(std::get<rd_viewer::event::NeedPassword>(*ev).message, "Wrong Password");
  ctl.put(input::Password{kPassword});
  ev = ctl.next_event();
  ASSERT_EQ(type_of(ev), "need2fa") << rig.agent().log();
  // The code depends on the time, so it is made only once the host asks for it.
  auto code = test_support::run_command({"oathtool", "--totp", "-b", secret});
  ASSERT_TRUE(code.ok());
  // The program ends its output with a line break, which must not become part of the code.
  std::string text = code->out;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Typed the way people copy codes: 123456 would go out as " 123 456 ". Getting connected shows
  // that the spaces are ignored.
  ctl.put(input::SecondFactor{" " + text.substr(0, 3) + " " + text.substr(3) + " ", false});
  ev = ctl.next_event();
  ASSERT_EQ(type_of(ev), "connected") << rig.agent().log();
  EXPECT_TRUE(std::get<rd_viewer::event::Connected>(*ev).secure);
}

}  // namespace
}  // namespace pemvo::rd_client
