// The host with the stand-in ID server on loopback, and scripted
// controllers (tests/fixtures/rd/controller.py) that reach it by the LAN road
// or through the stand-in relay: shared by the session tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/log.h"
#include "rd_host/host.h"
#include "rd_host/identity.h"
#include "rd_host/session.h"
#include "test_support/fixture_process.h"
#include "test_support/process.h"

namespace pemvo::rd_host::session_testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::FixtureProcess;
using Json = FixtureProcess::Json;

inline bool wait_log(const base::log::Capture& cap, std::string_view needle, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cap.contains(needle)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cap.contains(needle);
}

// An approver the test answers by hand; it records whether the approval
// was dropped (the box closed) before an answer.
struct FakeApprovals {
  struct State {
    std::mutex mu;
    std::optional<bool> answer;
    std::function<void()> on_answer;
    bool dropped = false;
    std::condition_variable dropped_cv;
    ApprovalRequest request;
    // Waits up to `limit` for the box to be dropped; whether it was.
    bool wait_dropped(std::chrono::steady_clock::duration limit) {
      std::unique_lock lk(mu);
      return dropped_cv.wait_for(lk, limit, [this] { return dropped; });
    }
  };
  std::mutex mu;
  std::vector<std::shared_ptr<State>> started;

  Approver approver() {
    return [this](const ApprovalRequest& r, std::function<void()> on_answer) -> std::unique_ptr<PendingApproval> {
      auto st = std::make_shared<State>();
      st->on_answer = std::move(on_answer);
      st->request = r;
      {
        std::lock_guard lk(mu);
        started.push_back(st);
      }
      struct P : PendingApproval {
        std::shared_ptr<State> st;
        ~P() override {
          {
            std::lock_guard lk(st->mu);
            st->dropped = true;
          }
          st->dropped_cv.notify_all();
        }
        std::optional<bool> answer() override {
          std::lock_guard lk(st->mu);
          return st->answer;
        }
      };
      auto p = std::make_unique<P>();
      p->st = st;
      return p;
    };
  }
  size_t count() {
    std::lock_guard lk(mu);
    return started.size();
  }
  std::shared_ptr<State> wait_started(size_t n) {
    for (int i = 0; i < 250 && count() < n; ++i) std::this_thread::sleep_for(20ms);
    std::lock_guard lk(mu);
    return started.size() >= n ? started[n - 1] : nullptr;
  }
  static void answer(const std::shared_ptr<State>& st, bool yes) {
    std::function<void()> cb;
    {
      std::lock_guard lk(st->mu);
      st->answer = yes;
      cb = st->on_answer;
    }
    cb();
  }
};

// Has the ID-server stand-in send its host to the relay stand-in (started
// on first use) for `uuid`; the relay's address once the host is there.
inline std::optional<std::string> request_relay(FixtureProcess& id_server, std::unique_ptr<FixtureProcess>& relay,
                                                const std::string& uuid) {
  if (!relay) {
    auto r = FixtureProcess::start_rd("relay.py");
    if (!r.ok()) return std::nullopt;
    relay = std::move(*r);
  }
  const std::string at = "127.0.0.1:" + std::to_string(relay->ready()["port"].get<int>());
  std::optional<Json> req;
  // The order datagram can be lost (UDP); the ID server would repeat it.
  for (int attempt = 0; attempt < 3 && !req; ++attempt) {
    if (!id_server.command(
            {{"cmd", "request_relay"}, {"uuid", uuid}, {"relay_server", at}, {"addr", "127.0.0.1:5"}}))
      return std::nullopt;
    req = relay->wait_for("request", 2s);
  }
  if (!req) return std::nullopt;
  return at;
}

// Has the ID-server stand-in tell its host of a controller on the LAN; the
// address where the host then listens once.
inline std::optional<std::string> lan_address(FixtureProcess& id_server) {
  // An order datagram can cross a registration tick and be dropped by the
  // host (UDP); the ID server would repeat it, so the test does.
  std::optional<Json> ev;
  for (int attempt = 0; attempt < 3 && !ev; ++attempt) {
    if (!id_server.command({{"cmd", "fetch_local_addr"}, {"addr", "127.0.0.1:1"}})) return std::nullopt;
    ev = id_server.wait([](const Json& e) { return e.value("kind", "") == "LocalAddr"; }, 2s);
  }
  if (!ev) return std::nullopt;
  return (*ev)["fields"]["local_addr"].get<std::string>();
}

class SessionFixture {
 public:
  // `tune` and `tune_host` change the session's and the host's defaults
  // here (a 2 s registration period among them).
  explicit SessionFixture(std::function<void(SessionOptions&)> tune = {},
                          std::function<void(HostTiming&)> tune_host = {}) {
    auto id = FixtureProcess::start_rd("id_server.py");
    EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().report());
    if (!id.ok()) return;
    id_server = std::move(*id);
    SessionOptions opt;
    opt.device_name = "test-host";
    opt.approver = approvals.approver();
    opt.timing.probe = 300ms;
    if (tune) tune(opt);
    HostOptions options;
    options.timing.register_period = 2s;
    options.timing.silence_limit = 6s;
    options.timing.lan_wait = 10s;
    if (tune_host) tune_host(options.timing);
    options.session = session_runner(opt);
    HostConfig config{"127.0.0.1:" + std::to_string(id_server->ready()["port"].get<int>()), "SERVERKEY",
                      identity_path(), "test-host"};
    auto made = host_new(config, options);
    EXPECT_TRUE(made.ok());
    host = *made;
    host_done_ = host_ended_.get_future();
    asio::co_spawn(ioc_, run_host(host, cancel_), [this](std::exception_ptr) { host_ended_.set_value(); });
    thread_ = std::thread([this] { ioc_.run(); });
    EXPECT_TRUE(id_server->wait([](const Json& e) { return e.value("kind", "") == "RegisterPeer"; }, 5s));
  }
  // Stops the host as Ctrl-C does; true once run_host has returned.
  bool stop_host(std::chrono::milliseconds limit) {
    cancel_.cancel();
    return host_done_.wait_for(limit) == std::future_status::ready;
  }
  ~SessionFixture() {
    cancel_.cancel();
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::filesystem::path identity_path() const { return dir_ / "rd-identity.json"; }

  // Sessions read the identity file afresh, so the test edits it.
  void edit_identity(const std::function<void(Identity&)>& f) {
    auto id = load_identity(identity_path());
    ASSERT_TRUE(id.ok());
    f(*id);
    ASSERT_TRUE(save_identity(*id, identity_path()).ok());
  }
  Identity identity() { return *load_identity(identity_path()); }

  // The address a controller on the LAN road connects to.
  std::optional<std::string> lan_address() { return session_testing::lan_address(*id_server); }

  // A controller reaching the host by the LAN road or through the relay.
  std::unique_ptr<FixtureProcess> connect(const std::string& road, const std::string& key_mode = "seal",
                                          std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--identity", identity_path().string(), "--key-mode", key_mode};
    if (road == "lan") {
      auto at = lan_address();
      if (!at) return nullptr;
      args.insert(args.end(), {"--connect", *at});
    } else {
      const std::string uuid = "uuid-" + std::to_string(++relay_count_);
      auto at = request_relay(uuid);
      if (!at) return nullptr;
      args.insert(args.end(), {"--connect", *at, "--uuid", uuid, "--licence-key", "SERVERKEY"});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    auto c = FixtureProcess::start_rd("controller.py", args);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().report());
    return c.ok() ? std::move(*c) : nullptr;
  }

  std::optional<std::string> request_relay(const std::string& uuid) {
    return session_testing::request_relay(*id_server, relay, uuid);
  }

  base::log::Capture cap{"trace"};
  FakeApprovals approvals;
  std::unique_ptr<FixtureProcess> id_server;
  std::unique_ptr<FixtureProcess> relay;
  std::shared_ptr<Host> host;

 private:
  test_support::TempDir dir_;
  asio::io_context ioc_;
  base::CancelToken cancel_;
  std::promise<void> host_ended_;
  std::future<void> host_done_;
  std::thread thread_;
  int relay_count_ = 0;
};

inline auto is_msg(const std::string& kind) {
  return [kind](const Json& e) { return e.value("ev", "") == "msg" && e.value("kind", "") == kind; };
}

// The next LoginResponse: its error text, or "" with the peer info in `peer`.
inline std::optional<std::string> login_answer(FixtureProcess& c, Json* peer = nullptr) {
  auto ev = c.wait(is_msg("login_response"), 15s);
  if (!ev) return std::nullopt;
  const Json& lr = (*ev)["body"]["login_response"];
  if (lr.contains("error")) return lr["error"].get<std::string>();
  if (peer) *peer = lr["peer_info"];
  return std::string();
}

inline bool ended(FixtureProcess& c) { return c.wait_for("closed", 10s).has_value(); }

inline void login(FixtureProcess& c, const std::string& password, const std::string& name = "") {
  c.send({{"cmd", "login"}, {"password", password}, {"my_id", "123456789"}, {"my_name", name}});
}

// A controller on `road` logged in with the host's password; null, with the
// failure recorded, when a step fails.
inline std::unique_ptr<FixtureProcess> logged_in(SessionFixture& f, const std::string& road) {
  auto c = f.connect(road);
  if (!c) return nullptr;
  if (!c->wait(is_msg("hash"), 10s)) return nullptr;
  login(*c, f.identity().password);
  const auto answer = login_answer(*c);
  EXPECT_EQ(answer, "");
  return answer == "" ? std::move(c) : nullptr;
}


}  // namespace pemvo::rd_host::session_testing
