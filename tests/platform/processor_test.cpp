#include "platform/processor.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace pemvo::platform {
namespace {

// A sleeping thread given other processors wakes up on one of them (the
// shared capture relies on this to wake an encoder away from the waker),
// and takes the whole set back when it is given it again.
TEST(Processor, SleepingThreadWakesOnTheProcessorsItWasGiven) {
  const std::vector<int> all = allowed_processors();
  if (all.size() < 2) GTEST_SKIP() << "needs two processors";
  std::mutex mu;
  std::condition_variable cv;
  int64_t sleeper = 0;
  bool go = false;
  int woke_on = -1;
  std::vector<int> confined, restored;
  std::thread t([&] {
    std::unique_lock lk(mu);
    sleeper = current_thread_id();
    cv.notify_all();
    cv.wait(lk, [&] { return go; });
    woke_on = current_processor();
    confined = allowed_processors();
    EXPECT_TRUE(set_thread_processors(current_thread_id(), all));
    restored = allowed_processors();
  });
  const int here = current_processor();
  const int there = here == all.back() ? all.front() : all.back();
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return sleeper != 0; });
    EXPECT_TRUE(set_thread_processors(sleeper, {there}));
    go = true;
  }
  cv.notify_all();
  t.join();
  EXPECT_EQ(woke_on, there);
  EXPECT_EQ(confined, std::vector<int>{there});
  EXPECT_EQ(restored, all);
}

TEST(Processor, NoUsableProcessorLeavesTheThreadAsItWas) {
  const std::vector<int> all = allowed_processors();
  for (const std::vector<int>& bad : {std::vector<int>{}, std::vector<int>{-1, 1 << 20}}) {
    EXPECT_FALSE(set_thread_processors(current_thread_id(), bad));
    EXPECT_EQ(allowed_processors(), all);
  }
}

}  // namespace
}  // namespace pemvo::platform
