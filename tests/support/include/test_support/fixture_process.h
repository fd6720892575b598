// A stand-in server from tests/fixtures run as a child process and driven
// over its control channel: JSON lines of events on its standard output,
// JSON command lines on its standard input (see the fixture's --help).
//
//   auto id = FixtureProcess::start_rd("id_server.py", {"--nat", "lying"});
//   const int port = (*id)->ready()["port"];
//   (*id)->send({{"cmd", "fetch_local_addr"}, {"addr", "127.0.0.1:4000"}});
//   auto ev = (*id)->wait_for("tcp", 5s);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace pemvo::test_support {

class FixtureProcess {
 public:
  using Json = nlohmann::json;
  using Predicate = std::function<bool(const Json&)>;

  // Starts argv (no shell); waits up to 20 s for its "ready" event. The
  // child keeps no descriptor of ours except its three standard ones.
  static base::Result<std::unique_ptr<FixtureProcess>> start(std::vector<std::string> argv);
  // A script of tests/fixtures/rd run by /usr/bin/python3.
  static base::Result<std::unique_ptr<FixtureProcess>> start_rd(const std::string& script,
                                                               std::vector<std::string> args = {});
  ~FixtureProcess();
  FixtureProcess(const FixtureProcess&) = delete;
  FixtureProcess& operator=(const FixtureProcess&) = delete;

  const Json& ready() const { return ready_; }
  // The process started (the root of what it starts in turn).
  pid_t pid() const { return pid_; }
  // Writes one command line.
  void send(const Json& command);
  // Sends a command and waits for its "ok" (or "error") event; true on ok.
  bool command(const Json& command, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // The first event that matches and was not returned by an earlier wait
  // (events arrive from several server threads, so their order is loose);
  // nullopt when none comes within `timeout`.
  std::optional<Json> wait(const Predicate& pred, std::chrono::milliseconds timeout);
  std::optional<Json> wait_for(const std::string& ev, std::chrono::milliseconds timeout);
  // Every event so far that matches (whatever the waits returned).
  std::vector<Json> all(const Predicate& pred) const;

 private:
  FixtureProcess() = default;
  void read_loop();

  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> events_;
  std::vector<bool> taken_;  // returned by a wait already
  bool ended_ = false;
  Json ready_;
};

}  // namespace pemvo::test_support
