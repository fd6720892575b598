// The periodic update check: the signal that starts a check at once, the
// task's waits, and the task itself. It knows nothing of agent.toml: the
// program hands it a record of what it needs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/cancel.h"
#include "update/fetch.h"
#include "update/update.h"

namespace pemvo::base {
class Notify;
}  // namespace pemvo::base

namespace pemvo::update {

// Raised by the tunnel session on the server's `update` order and awaited by
// the update check. Copies of a configuration share one signal. A raise while
// nobody waits is kept as one permit, so the next wait ends at once.
class UpdateSignal {
 public:
  UpdateSignal();
  ~UpdateSignal();
  void raise();
  // Takes the stored permit, if any.
  bool take();
  // Blocks the calling thread up to `timeout` for a permit and takes it;
  // false on timeout.
  bool wait_for(std::chrono::steady_clock::duration timeout);
  // For the update task: completes once a permit is taken. A wait that
  // loses a select takes nothing.
  boost::asio::awaitable<void> wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool permit_ = false;
  std::unique_ptr<base::Notify> raised_;  // wakes the tasks in wait()
};

// The periodic update task's waits.
struct UpdateTiming {
  std::chrono::steady_clock::duration first_check = std::chrono::seconds(60);
  std::chrono::steady_clock::duration period = std::chrono::seconds(21'600);
  // Between cancelling the process's token and ending it after an install.
  std::chrono::steady_clock::duration exit_grace = std::chrono::milliseconds(300);
  FetchTiming fetch;
};

struct UpdateTaskConfig {
  bool enabled = true;
  UpdateServer server;
  std::shared_ptr<UpdateSignal> signal;  // none: only the timer starts checks
  std::optional<ReleaseKey> release_key;
  UpdateTiming timing;
  std::filesystem::path executable;
  std::string version;  // this build's version, sent with each check
  // In the service (`install` set) a found update is installed, the token
  // cancelled and the process ended with 75 after `timing.exit_grace`;
  // otherwise it is only reported.
  bool install = false;
  // Waits the grace, then ends the process with `code`, whatever the run
  // time does meanwhile.
  std::function<void(std::chrono::steady_clock::duration grace, int code)> end_process;
};

// Off when `enabled` is false; else checks after the first delay, then after
// every period, each wait cut short by the signal and ended by the token.
boost::asio::awaitable<void> auto_update_task(UpdateTaskConfig config, base::CancelToken token);

}  // namespace pemvo::update
