#include <gtest/gtest.h>

#include <set>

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
