/*
 * Counts spawned coroutines so that an owner can wait until they have all ended. The count lives
 * in a Shared block that each task co-owns, so a task may outlast the TaskGroup itself.
 */
#include "vpn_node/tasks.h"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "base/cancel_async.h"
#include "base/log.h"

namespace pemvo::vpn_node {

TaskGroup::TaskGroup() : shared_(std::make_shared<Shared>()) {}

void TaskGroup::spawn(const boost::asio::any_io_executor& executor, base::Task<void> task) {
  spawn_on(boost::asio::make_strand(executor), std::move(task));
}

void TaskGroup::spawn_on(const boost::asio::any_io_executor& strand, base::Task<void> task) {
  {
    std::lock_guard lock(shared_->mu);
    // Raised before co_spawn, so a join called straight afterwards cannot see zero and return
    // early.
    ++shared_->running;
  }
  boost::asio::co_spawn(strand, counted(shared_, std::move(task)), boost::asio::detached);
}

base::Task<void> TaskGroup::counted(std::shared_ptr<Shared> shared, base::Task<void> task) {
  try {
    co_await std::move(task);
  } catch (const std::exception& e) {
    PEMVO_ERROR("pemvo_agent::vpn", "VPN 工作意外結束", {"error", e.what()});
  }
  std::lock_guard lock(shared->mu);
  --shared->running;
  shared->ended.notify_one();
}

base::Task<void> TaskGroup::join() {
  for (;;) {
    {
      std::lock_guard lock(shared_->mu);
      if (shared_->running == 0) co_return;
    }
    // A wake-up may mean just one task ended, so the loop checks the count again.
    co_await shared_->ended.wait();
  }
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(shared_->mu);
  return shared_->running;
}

base::Task<bool> cancelled_within(std::chrono::steady_clock::duration delay, base::CancelToken token) {
  auto sleeping = base::sleep_for(delay);
  auto cancelled = base::wait_cancelled(std::move(token));
  auto raced = co_await base::select(std::move(sleeping), std::move(cancelled));
  // Index 1 is the cancellation; false means the full delay passed.
  co_return raced.index() == 1;
}

}  // namespace pemvo::vpn_node
