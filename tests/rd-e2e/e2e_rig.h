// What the whole-session tests share: pemvo-agent as a child process, the
// rig of private X server, stand-in ID server and relay around it, and a
// controller session on its own thread played by the test as the page.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "rd_client/session.h"
#include "rd_core/frame.h"
#include "rd_host/identity.h"
#include "test_support/fixture_process.h"
#include "test_support/process.h"
#include "test_support/x_server.h"

namespace pemvo::rd_client::e2e {

using namespace std::chrono_literals;
using test_support::FixtureProcess;
using Json = FixtureProcess::Json;

// Rig saves this in the host's identity file, so config(kPassword) logs in with the password the
// host holds, and any other string makes a wrong login.
inline constexpr const char* kPassword = "e2e-Passw0rd";

// pemvo-agent as a child; its output goes to a file the test reads.
class Agent {
 public:
  // If fork fails, pid_ stays -1 and the destructor has nothing to kill. The parent returns at
  // once without knowing whether the exec worked; callers learn that the agent is up from its log
  // or from the ID server.
  Agent(const std::vector<std::string>& args, const std::string& display, const std::filesystem::path& log,
        const std::vector<std::string>& extra_env = {})
      : log_(log) {
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      // dup2 leaves the copies without close-on-exec, so descriptors 1 and 2 survive execve while
      // fd itself is closed by it.
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<std::string> argv{std::string(PEMVO_BINARY_DIR) + "/agent/pemvo-agent"};
      argv.insert(argv.end(), args.begin(), args.end());
      // execve gets this list alone, so nothing from the environment of the test run reaches the
      // agent.
      std::vector<std::string> env{"DISPLAY=" + display, "NO_COLOR=1", "PEMVO_LOG=info",
                                   "PATH=/usr/bin:/bin", "HOME=/tmp"};
      env.insert(env.end(), extra_env.begin(), extra_env.end());
      // These hold pointers into the strings of argv and env, which must not be changed or grown
      // after this point.
      std::vector<char*> a, e;
      for (auto& s : argv) a.push_back(s.data());
      for (auto& s : env) e.push_back(s.data());
      a.push_back(nullptr);
      e.push_back(nullptr);
      execve(a[0], a.data(), e.data());
      // Reached only when execve fails. _exit skips the exit handlers and stdio buffers that the
      // child copied from the test process.
      _exit(127);
    }
  }
  ~Agent() {
    if (pid_ > 0) {
      // SIGKILL cannot be caught, so the wait that follows ends and leaves no zombie behind.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string log() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Polls the whole log from its start, so text written before the call counts too. A limit of
  // zero returns false without looking.
  bool wait_log(const std::string& needle, std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (log().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  std::filesystem::path log_;
};

// The accessors dereference pointers that stay null when the setup stops early, so a test must
// assert ready() before it uses anything else here.
class Rig {
 public:
  // The host captures `display` when given, else a small Xvfb of its own;
  // `agent_env` adds to the agent's environment (NAME=value).
  explicit Rig(std::unique_ptr<test_support::XServer> display = nullptr,
               const std::vector<std::string>& agent_env = {}) {
    if (display) {
      xvfb_ = std::move(display);
    } else {
      auto x = test_support::XServer::start_xvfb({640, 480, true});
      EXPECT_TRUE(x.ok()) << (x.ok() ? "" : x.error().report());
      // A constructor cannot use ASSERT_*, which returns a value expression; EXPECT_* with a plain
      // return records the failure and leaves ready_ false.
      if (!x.ok()) return;
      xvfb_ = std::move(*x);
    }
    auto id = FixtureProcess::start_rd("id_server.py");
    auto relay = FixtureProcess::start_rd("relay.py");
    EXPECT_TRUE(id.ok() && relay.ok());
    if (!id.ok() || !relay.ok()) return;
    id_ = std::move(*id);
    relay_ = std::move(*relay);
    // The identity must be on disk before the agent starts, since --state hands it this file.
    rd_host::Identity ident = rd_host::new_identity();
    ident.password = kPassword;
    identity_ = ident;
    EXPECT_TRUE(rd_host::save_identity(ident, dir_ / "rd-identity.json").ok());
    key_ = id_->ready()["key"].get<std::string>();
    server_ = "127.0.0.1:" + std::to_string(id_->ready()["port"].get<int>());
    agent_ = std::make_unique<Agent>(std::vector<std::string>{"rd", "up", "--server", server_, "--key", key_,
                                                              "--state", (dir_ / "rd-identity.json").string(),
                                                              "--hostname", "e2e-host"},
                                     xvfb_->display(), dir_ / "agent.log", agent_env);
    // Registered once the host's key is in.
    ready_ = id_->wait([](const Json& e) { return e.value("kind", "") == "RegisterPk"; }, 20s).has_value();
    EXPECT_TRUE(ready_) << agent_->log();
  }

  bool ready() const { return ready_; }
  const std::string& display() const { return xvfb_->display(); }
  const rd_host::Identity& identity() const { return identity_; }
  // The identity file that `rd up` reads.
  std::filesystem::path state() const { return dir_ / "rd-identity.json"; }
  FixtureProcess& id() { return *id_; }
  FixtureProcess& relay() { return *relay_; }
  Agent& agent() { return *agent_; }
  // The copy in memory and the file change together, so config() and the file keep naming the same
  // host ID.
  void edit_identity(const std::function<void(rd_host::Identity&)>& f) {
    f(identity_);
    ASSERT_TRUE(rd_host::save_identity(identity_, dir_ / "rd-identity.json").ok());
  }

  // Reads the ID at the time of the call: a config made before edit_identity keeps the old one.
  // The password is a parameter so that a test can also try a wrong one.
  SessionConfig config(const std::string& password) const {
    SessionConfig c;
    c.connect.server = server_;
    c.connect.relay = "127.0.0.1:" + std::to_string(relay_->ready()["port"].get<int>());
    c.connect.key = key_;
    c.viewer.peer_id = identity_.id;
    c.viewer.password = password;
    c.viewer.prefer = "auto";
    c.viewer.my_id = "111222333";
    c.viewer.my_name = "e2e-desk";
    c.viewer.h264 = true;
    c.viewer.av1 = true;
    return c;
  }
  // A failed ASSERT leaves only this method; the test records the failure and goes on.
  void punch(const Json& step) { ASSERT_TRUE(id_->command({{"cmd", "punch_script"}, {"steps", {step}}})); }

 private:
  // Members are destroyed from the bottom up: the agent is killed first, then the relay, ID server
  // and X server go, and the directory with its log and identity goes last.
  test_support::TempDir dir_;
  std::unique_ptr<test_support::XServer> xvfb_;
  std::unique_ptr<FixtureProcess> id_;
  std::unique_ptr<FixtureProcess> relay_;
  std::unique_ptr<Agent> agent_;
  rd_host::Identity identity_;
  std::string key_;
  std::string server_;
  bool ready_ = false;
};

// A controller session on its own thread; the test plays the page.
class Controller {
 public:
  explicit Controller(SessionConfig config) {
    // The session takes the receiving end of in_ and the sending end of out_; the test keeps the
    // other two. The thread also holds `this`, so a Controller must stay where it was built.
    thread_ = std::thread([this, config = std::move(config), in_rx = std::move(in_.second),
                           out_tx = std::move(out_.first)]() mutable {
      // The road's own waits: a host that answers slowly on a loaded
      // machine is not asked twice.
      end_ = rt_.block_on(run_session(std::move(config), std::move(in_rx), std::move(out_tx)));
      // Set after end_ is stored and the last output is sent, which next_event relies on.
      done_ = true;
    });
  }
  ~Controller() {
    { auto gone = std::move(in_.first); }
    { auto gone = std::move(out_.second); }  // a stopped page ends the session too
    // The channel ends must be dropped before this, or the join could wait for a session that
    // nobody told to stop. After finish() there is nothing left to join.
    if (thread_.joinable()) thread_.join();
  }
  // Does not block: a full queue or an ended session fails the test instead of hanging it.
  void put(SessionInput in) { ASSERT_EQ(in_.first.try_send(std::move(in)), base::TrySend::Sent); }

  // The next page event other than video (video is counted), or nullopt.
  std::optional<rd_viewer::Event> next_event(std::chrono::milliseconds limit = 20s) {
    // An empty result means either that the time ran out or that the session ended with nothing
    // left to read.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      while (auto o = out_.second.try_receive()) {
        if (auto* r = std::get_if<output::Route>(&*o)) route = r->route;
        if (auto* v = std::get_if<output::Video>(&*o)) {
          ++videos;
          codecs.insert(v->frame.codec);
        }
        if (auto* e = std::get_if<output::Event>(&*o)) return e->event;
      }
      // done_ is read before the size, so an output sent between the drain above and the end of
      // the session is still picked up by another round.
      if (done_ && out_.second.size() == 0) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }
  // Drains until `n` video frames have come.
  bool wait_videos(int n, std::chrono::milliseconds limit = 20s) {
    // `videos` counts from the start of the session: after 3 frames, waiting for 5 needs only 2
    // more. Page events met on the way are thrown away, so read those a test needs first.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (videos < n && std::chrono::steady_clock::now() < until) (void)next_event(50ms);
    return videos >= n;
  }
  // Waits without asking the session to stop, so send Close or cause the end beforehand. It may be
  // called once, as a second join throws; the join also makes end_ readable without a lock.
  SessionEnd finish() {
    thread_.join();
    return end_;
  }

  // These three are written by next_event on the test's own thread, so they need no lock, but they
  // move only while the test reads.
  std::string route;
  int videos = 0;
  std::set<uint8_t> codecs;

 private:
  base::Runtime rt_;
  std::pair<base::Sender<SessionInput>, base::Receiver<SessionInput>> in_ = base::channel<SessionInput>(64);
  std::pair<base::Sender<SessionOutput>, base::Receiver<SessionOutput>> out_ = base::channel<SessionOutput>(64);
  // Started in the constructor's body, when end_ and done_ below it are already initialised.
  std::thread thread_;
  SessionEnd end_;
  std::atomic<bool> done_{false};
};

// The placeholder lets a comparison with an event name fail readably when no event came.
inline std::string type_of(const std::optional<rd_viewer::Event>& e) {
  return e ? std::string(rd_viewer::event_type(*e)) : "<none>";
}

}  // namespace pemvo::rd_client::e2e
