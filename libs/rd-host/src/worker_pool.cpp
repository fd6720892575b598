#include "rd_host/worker_pool.h"

#include <algorithm>

#include "platform/processor.h"

namespace pemvo::rd_host {

WorkerPool::WorkerPool(size_t threads) {
  // Not the machine's count: a process limited to a few processors (taskset,
  // a container) would only make its helpers take turns.
  if (threads == 0) threads = std::max<size_t>(1, platform::allowed_processors().size());
  for (size_t i = 1; i < threads; ++i) helpers_.emplace_back([this](const base::CancelToken&) { helper_main(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  start_cv_.notify_all();
  helpers_.clear();  // joins them
}

// Items are handed out one by one under the lock: a job has at most a few
// hundred items (row pairs), each far more work than the lock. Taking an item
// and reading which job it belongs to happen under one lock hold, so a helper
// that wakes late can never run an item of a job that has already returned.
// Called with `lock` held; returns with it held.
void WorkerPool::drain(std::unique_lock<std::mutex>& lock) {
  while (item_ != nullptr && next_ < count_) {
    const auto* item = item_;
    const size_t i = next_++;
    ++busy_;
    lock.unlock();
    (*item)(i);
    lock.lock();
    --busy_;
  }
  if (busy_ == 0) done_cv_.notify_all();
}

void WorkerPool::helper_main() {
  uint64_t seen = 0;
  std::unique_lock lock(mu_);
  for (;;) {
    start_cv_.wait(lock, [&] { return stopping_ || generation_ != seen; });
    if (stopping_) return;
    seen = generation_;
    drain(lock);
  }
}

void WorkerPool::run(size_t count, const std::function<void(size_t)>& item) {
  if (count == 0) return;
  std::unique_lock lock(mu_);
  item_ = &item;
  count_ = count;
  next_ = 0;
  busy_ = 0;
  ++generation_;
  if (!helpers_.empty() && count > 1) start_cv_.notify_all();
  drain(lock);
  done_cv_.wait(lock, [&] { return next_ >= count_ && busy_ == 0; });
  item_ = nullptr;
}

}  // namespace pemvo::rd_host
