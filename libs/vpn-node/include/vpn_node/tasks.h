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
#include "base/cancel_async.h"

namespace pemvo::vpn_node {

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

// The next item of `rx` (nullopt inside: the channel ended), or nullopt
// when `token` is cancelled first.
template <typename T>
base::Task<std::optional<base::Received<T>>> receive_unless_cancelled(base::Receiver<T>& rx, base::CancelToken token) {
  if (token.is_cancelled()) co_return std::nullopt;
  // What is queued already is taken without the race, which costs far more
  // than the item when items come in a stream.
  if (auto ready = rx.try_receive()) co_return base::Received<T>(std::move(*ready), {}, nullptr);
  auto receiving = rx.receive();
  auto cancelled = base::wait_cancelled(std::move(token));
  auto raced = co_await base::select(std::move(receiving), std::move(cancelled));
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

// Waits `delay`; true when `token` was cancelled first.
base::Task<bool> cancelled_within(std::chrono::steady_clock::duration delay, base::CancelToken token);

}  // namespace pemvo::vpn_node
