// A fixed set of worker threads that run the items of one data-parallel job
// at a time; the caller takes part and returns when every item is done.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "base/thread.h"

namespace pemvo::rd_host {

class WorkerPool {
 public:
  // `threads` = 0: one per processor this process may run on. The caller
  // is one of them, so threads − 1 helpers are started.
  explicit WorkerPool(size_t threads = 0);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  size_t size() const { return helpers_.size() + 1; }

  // Runs item(i) for every i in [0, count), in any order and in parallel.
  // One job at a time per pool.
  void run(size_t count, const std::function<void(size_t)>& item);

 private:
  void helper_main();
  void drain(std::unique_lock<std::mutex>& lock);

  std::mutex mu_;
  std::condition_variable start_cv_;
  std::condition_variable done_cv_;
  std::vector<base::OwnedThread> helpers_;
  const std::function<void(size_t)>* item_ = nullptr;
  size_t count_ = 0;
  size_t next_ = 0;
  size_t busy_ = 0;
  uint64_t generation_ = 0;
  bool stopping_ = false;
};

}  // namespace pemvo::rd_host
