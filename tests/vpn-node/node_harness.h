// Runs whole nodes in the test process against the mesh stand-in: one run
// time per node on a thread of its own (in a network namespace when asked),
// output readable while the node writes it.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>

#include "test_support/fixture_process.h"
#include "test_support/netns.h"
#include "test_support/process.h"
#include "vpn_node/run.h"
#include "wg/packet.h"

namespace pemvo::vpn_node::node_harness {

using namespace std::chrono_literals;
using test_support::FixtureProcess;

// Output that the test may read while a node writes it.
class SharedOut : public std::streambuf {
 public:
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 protected:
  int overflow(int c) override {
    if (c != EOF) {
      std::lock_guard lock(mu_);
      text_.push_back(static_cast<char>(c));
    }
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mu_);
    text_.append(s, static_cast<std::size_t>(n));
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

template <typename Pred>
inline bool eventually(Pred pred, std::chrono::milliseconds patience = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The mesh stand-in; with `netns`, inside that namespace.
inline std::unique_ptr<FixtureProcess> start_mesh(std::vector<std::string> extra = {}, const std::string& netns = {}) {
  std::vector<std::string> argv;
  if (!netns.empty()) argv = {"/usr/sbin/ip", "netns", "exec", netns};
  argv.insert(argv.end(), {"/usr/bin/python3", PEMVO_SOURCE_DIR "/tests/fixtures/mesh/mesh_server.py"});
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto p = FixtureProcess::start(argv);
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().report());
  return p.ok() ? std::move(*p) : nullptr;
}

inline VpnTiming quick_timing() {
  VpnTiming t;
  t.control.connect = 2s;
  t.backoff_unit = 20ms;
  t.derp_upgrade = 300ms;
  t.derp_key_exchange = 300ms;
  return t;
}

// One node run in this process on its own run time.
class Node {
 public:
  Node(const std::filesystem::path& dir, const std::string& name, int port, VpnTiming timing = quick_timing(),
       std::string host = "127.0.0.1", std::string netns = {})
      : netns_(std::move(netns)), out_(&buf_) {
    args_.server = "http://" + host + ":" + std::to_string(port);
    args_.hostname = name;
    args_.key_file = dir / name / "vpn-keys.json";
    args_.auth_key = "key";
    timing_ = timing;
  }
  ~Node() {
    token_.cancel();
    if (thread_.joinable()) thread_.join();
  }

  NodeConfig& args() { return args_; }

  void start() {
    thread_ = std::thread([this] {
      // Threads made from here on (the run time's) stay in the namespace.
      if (!netns_.empty() && !test_support::enter_network_namespace(netns_)) {
        result_.set_value(base::Error("cannot enter " + netns_));
        return;
      }
      base::Runtime rt(2);
      auto ready = [this](std::shared_ptr<NodeState> node) {
        std::lock_guard lock(mu_);
        node_ = std::move(node);
      };
      result_.set_value(rt.block_on(run_vpn_node(args_, token_, out_, timing_, ready)));
    });
  }
  // The run's result once it ended within `patience`.
  std::optional<base::Status> stop(std::chrono::milliseconds patience = 10s) {
    token_.cancel();
    return wait(patience);
  }
  std::optional<base::Status> wait(std::chrono::milliseconds patience = 10s) {
    if (!thread_.joinable()) return done_;
    if (future_.wait_for(patience) != std::future_status::ready) return std::nullopt;
    thread_.join();
    done_ = future_.get();
    return done_;
  }
  // Held weakly: the node's record keeps the router and with it the send
  // task alive, which the run waits for.
  std::shared_ptr<NodeState> state() {
    std::lock_guard lock(mu_);
    return node_.lock();
  }
  bool ready(std::chrono::milliseconds patience = 10s) {
    return eventually([&] { return state() != nullptr; }, patience);
  }
  bool relayed() {
    const auto s = state();
    return s != nullptr && s->view->derp_connected();
  }
  std::string out() const { return buf_.text(); }
  base::CancelToken token() const { return token_; }

 private:
  std::string netns_;
  NodeConfig args_;
  VpnTiming timing_;
  base::CancelToken token_;
  SharedOut buf_;
  std::ostream out_;
  std::promise<base::Status> result_;
  std::future<base::Status> future_ = result_.get_future();
  std::optional<base::Status> done_;
  std::thread thread_;
  std::mutex mu_;
  std::weak_ptr<NodeState> node_;
};

// Entries of a /proc folder of this process (with "." and "..").
inline int proc_entries(const char* folder) {
  int n = 0;
  if (DIR* d = opendir(folder)) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}
inline int running_threads() { return proc_entries("/proc/self/task"); }
inline int open_descriptors() { return proc_entries("/proc/self/fd"); }

// Sends echo requests from `from` to the first address of `to` until one
// answer arrives (the first ones start the WireGuard handshake); each waits
// `wait`, `tries` in all.
inline bool ping_answered(NodeState& from, NodeState& to, std::uint16_t id, int tries = 40,
                          std::chrono::milliseconds wait = std::chrono::milliseconds(250)) {
  const auto own = wg::router_own_addresses(*from.router);
  const auto peer = wg::router_own_addresses(*to.router);
  if (own.empty() || peer.empty()) return false;
  for (int seq = 1; seq <= tries; ++seq) {
    const auto seq16 = static_cast<std::uint16_t>(seq);
    auto answer = from.view->ping_waiters().insert(id, seq16);
    const std::vector<std::uint8_t> payload(32, 0x61);
    const auto packet = wg::build_icmp_echo(own.front(), peer.front(), id, seq16, payload);
    if (!wg::send_outbound_packet(*from.router, packet).ok()) return false;
    base::Runtime rt;
    const bool got = rt.block_on([](base::OneshotReceiver<PingWaiters::Arrival> a,
                                    std::chrono::milliseconds limit) -> base::Task<bool> {
      auto r = co_await base::with_timeout(limit, a.receive());
      co_return r && *r;
    }(std::move(answer), wait));
    from.view->ping_waiters().remove(id, seq16);
    if (got) return true;
  }
  return false;
}

#ifdef PEMVO_AGENT_EXE
// `pemvo-agent` run as its own process (inside a namespace when asked,
// behind the command `before` when given, e.g. one that changes the
// account), its standard output and error going to files the test reads.
class AgentProcess {
 public:
  AgentProcess(const std::filesystem::path& dir, std::vector<std::string> args, const std::string& netns = {},
               std::vector<std::string> before = {})
      : out_path_(dir / ("agent-" + std::to_string(++count()) + ".out")) {
    std::vector<std::string> argv;
    if (!netns.empty()) argv = {"/usr/sbin/ip", "netns", "exec", netns};
    argv.insert(argv.end(), before.begin(), before.end());
    argv.push_back(PEMVO_AGENT_EXE);
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = test_support::start_process(argv, out_path_);
  }
  ~AgentProcess() {
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Standard output and error so far.
  std::string output() const {
    std::ifstream in(out_path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void interrupt() { ::kill(pid_, SIGINT); }
  // The exit code once the process ended within `patience`.
  std::optional<int> wait(std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!exit_code_) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(10ms);
    }
    return exit_code_;
  }

 private:
  static int& count() {
    static int n = 0;
    return n;
  }
  std::filesystem::path out_path_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};
#endif

}  // namespace pemvo::vpn_node::node_harness
