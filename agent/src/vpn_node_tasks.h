// The node's tasks: each on a strand of its own, all counted, so that the
// node can wait for every one of them to end before it returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

#include "base/async.h"
#include "base/cancel.h"

namespace pemvo::agent {

class TaskGroup {
 public:
  TaskGroup();
  // Starts `task` on a new strand of `executor`. What it throws is logged.
  void spawn(const boost::asio::any_io_executor& executor, base::Task<void> task);
  // Starts `task` on `strand` itself (tasks that must share one).
  void spawn_on(const boost::asio::any_io_executor& strand, base::Task<void> task);
  // Ends once every task started so far (and those they start) has ended.
  base::Task<void> join();
  std::size_t running() const;

 private:
  struct Shared {
    mutable std::mutex mu;
    std::size_t running = 0;
    base::Notify ended;
  };
  static base::Task<void> counted(std::shared_ptr<Shared> shared, base::Task<void> task);
  std::shared_ptr<Shared> shared_;
};

// Waits `delay`; true when `token` was cancelled first.
base::Task<bool> cancelled_within(std::chrono::steady_clock::duration delay, base::CancelToken token);

}  // namespace pemvo::agent
