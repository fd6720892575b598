#include "rd_host/worker_pool.h"

#include <gtest/gtest.h>

#include "platform/processor.h"

#include <algorithm>
#include <atomic>
#include <vector>

namespace pemvo::rd_host {
namespace {

// Back-to-back short jobs whose item functions die with each call: a helper
// that woke for one job must never run an item of a job that has returned.
TEST(WorkerPool, BackToBackJobsRunEachItemOnceAndNothingStale) {
  WorkerPool pool(8);
  for (int job = 0; job < 3000; ++job) {
    const size_t count = 1 + job % 5;
    std::vector<std::atomic<int>> hits(count);
    const int tag = job;
    std::function<void(size_t)> item = [&hits, tag, job](size_t i) {
      ASSERT_EQ(tag, job);
      hits[i].fetch_add(1);
    };
    pool.run(count, item);
    for (size_t i = 0; i < count; ++i) ASSERT_EQ(hits[i].load(), 1) << "job " << job << " item " << i;
  }
}

// By default one thread per processor the process may run on, not per
// processor of the machine.
TEST(WorkerPool, SizedByTheProcessorsThisProcessMayUse) {
  const std::vector<int> allowed = platform::allowed_processors();
  ASSERT_FALSE(allowed.empty());
  const std::vector<int> fewer(allowed.begin(), allowed.begin() + std::min<size_t>(2, allowed.size()));
  const int64_t me = platform::current_thread_id();
  ASSERT_TRUE(platform::set_thread_processors(me, fewer));
  const size_t size = WorkerPool().size();
  ASSERT_TRUE(platform::set_thread_processors(me, allowed));
  EXPECT_EQ(size, fewer.size());
}

}  // namespace
}  // namespace pemvo::rd_host
