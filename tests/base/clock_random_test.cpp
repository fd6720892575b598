#include <gtest/gtest.h>

#include <set>

#include <thread>

#include "base/async.h"
#include "base/clock.h"
#include "base/random.h"

using namespace pemvo::base;
using namespace std::chrono_literals;

TEST(Clock, FakeClockMovesOnlyWhenTold) {
  FakeClock clock;
  const Clock& c = clock;
  auto w0 = c.wall_now();
  auto s0 = c.steady_now();
  EXPECT_EQ(c.unix_seconds(), 1735689600);
  clock.advance(90s);
  EXPECT_EQ(c.wall_now() - w0, 90s);
  EXPECT_EQ(c.steady_now() - s0, 90s);
  clock.set_wall(std::chrono::system_clock::time_point(-1500ms));
  EXPECT_EQ(c.unix_seconds(), -2) << "rounds down before 1970";
  EXPECT_EQ(c.steady_now() - s0, 90s) << "setting the wall clock leaves the steady one";

  const Clock& sys = SystemClock::instance();
  auto first = sys.steady_now();
  auto second = sys.steady_now();
  EXPECT_LE(first, second);
  EXPECT_GT(sys.unix_seconds(), 1700000000);
}

// A sleep on the test clock ends when time is moved to its deadline, not
// before; one that loses a select is forgotten at once.
TEST(Clock, FakeClockSleepsEndWhenTimeIsMovedThere) {
  FakeClock clock;
  Runtime rt(1);
  const auto start = clock.steady_now();
  std::atomic<bool> slept{false};
  std::thread mover([&] {
    // Wait for the sleeper to be listed (an event, not a pause), then move
    // time in two steps: the first stops short of the deadline.
    while (clock.earliest_sleep() != start + 5s) std::this_thread::yield();
    clock.advance(4s);
    EXPECT_FALSE(slept.load());
    clock.advance(1s);
  });
  rt.block_on([&]() -> Task<void> {
    co_await clock.sleep_for(5s);
    slept = true;
    // A past deadline does not wait at all.
    const auto past = clock.steady_now() - 1s;
    co_await clock.sleep_until(past);
    // The loser of a select leaves no sleeper behind.
    auto which = co_await select(clock.sleep_for(1h), sleep_for(1ms));
    EXPECT_EQ(which.index(), 1u);
    EXPECT_FALSE(clock.earliest_sleep());
  }());
  mover.join();
  EXPECT_TRUE(slept);
  EXPECT_EQ(clock.steady_now() - start, 5s);
}

TEST(Clock, SystemClockSleepWaitsRealTime) {
  Runtime rt(1);
  const Clock& sys = SystemClock::instance();
  const auto t0 = std::chrono::steady_clock::now();
  rt.block_on(sys.sleep_for(30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
}

TEST(Random, OsSourceVariesAndFakeSourceRepeats) {
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    std::string id = OsRandom::instance().hex(8);
    ASSERT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 50u);

  FakeRandom a(7), b(7), c(8);
  EXPECT_EQ(a.hex(13), b.hex(13));
  EXPECT_NE(a.next_u64(), c.next_u64());

  // uniform stays in range and reaches both ends of a small one.
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    auto v = a.uniform(500);
    ASSERT_LT(v, 500u);
    seen.insert(v);
  }
  EXPECT_TRUE(seen.count(0) && seen.count(499));
  EXPECT_EQ(a.uniform(0), 0u);
  EXPECT_EQ(a.uniform(1), 0u);
}
