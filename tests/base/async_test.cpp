#include "base/async.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <set>
#include <thread>

#include <boost/asio/detached.hpp>

#include "base/cancel_async.h"
#include "base/result.h"

namespace asio = boost::asio;
using namespace pemvo::base;
using namespace std::chrono_literals;

TEST(Runtime, ReturnsTheResultOrRethrowsAndRunsOnSeveralThreads) {
  Runtime single;
  EXPECT_EQ(single.block_on([]() -> Task<int> { co_return 42; }()), 42);
  EXPECT_THROW(single.block_on([]() -> Task<void> {
                 throw std::runtime_error("boom");
                 co_return;
               }()),
               std::runtime_error);
  EXPECT_EQ(single.block_on([]() -> Task<std::string> { co_return "again"; }()), "again");

  // Two tasks that each block their thread until the other has started can
  // only finish when the run time really runs them on two threads at once.
  Runtime multi(2);
  std::latch both(2);
  std::mutex mu;
  std::set<std::thread::id> seen;
  multi.block_on([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    Channel<int> done(2);
    for (int i = 0; i < 2; ++i)
      asio::co_spawn(ex, [&, done]() mutable -> Task<void> {
        co_await sleep_for(0ms);  // co_spawn starts a task inline; yield first
        both.arrive_and_wait();
        { std::lock_guard lk(mu); seen.insert(std::this_thread::get_id()); }
        co_await done.send(1);
      }, asio::detached);
    for (int i = 0; i < 2; ++i) co_await done.receive();
  }());
  EXPECT_GE(seen.size(), 2u);
}

TEST(Channel, CloseKeepsBufferedValuesForReceivers) {
  Runtime rt;
  rt.block_on([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    Channel<std::string> ch(2);
    EXPECT_EQ(ch.try_send("a"), TrySend::Sent);
    EXPECT_EQ(ch.try_send(std::string("b")), TrySend::Sent);
    EXPECT_EQ(ch.try_send("c"), TrySend::Full);

    // A sender parked on the full channel gets in once a receiver makes room.
    bool third_sent = false;
    asio::co_spawn(ex, [&, ch]() mutable -> Task<void> { third_sent = co_await ch.send("c"); }, asio::detached);
    co_await sleep_for(1ms);
    EXPECT_FALSE(third_sent);
    auto v1 = co_await ch.receive();
    EXPECT_EQ(v1, "a");
    co_await sleep_for(1ms);
    EXPECT_TRUE(third_sent);

    ch.close();
    EXPECT_EQ(ch.try_send("late"), TrySend::Closed);
    auto v2 = co_await ch.send("late");
    EXPECT_FALSE(v2);
    auto v3 = co_await ch.receive();
    EXPECT_EQ(v3, "b");
    auto v4 = co_await ch.receive();
    EXPECT_EQ(v4, "c");
    auto v5 = co_await ch.receive();
    EXPECT_EQ(v5, std::nullopt);
    auto v6 = co_await ch.receive();
    EXPECT_EQ(v6, std::nullopt);

    // A receiver parked on an empty channel is woken by close.
    Channel<int> empty(1);
    std::optional<std::optional<int>> got;
    asio::co_spawn(ex, [&, empty]() mutable -> Task<void> { got = co_await empty.receive(); }, asio::detached);
    co_await sleep_for(1ms);
    EXPECT_FALSE(got);
    empty.close();
    co_await sleep_for(1ms);
    EXPECT_TRUE(got && *got == std::nullopt);
  }());
}

TEST(Channel, ManyProducersAndConsumersAcrossThreadsLoseNothing) {
  Runtime rt(4);
  constexpr int kProducers = 4, kConsumers = 3, kEach = 5000;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  rt.block_on([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    Channel<int> ch(8);
    Channel<int> producers_done(kProducers);
    Channel<int> consumers_done(kConsumers);
    for (int p = 0; p < kProducers; ++p)
      asio::co_spawn(ex, [=]() mutable -> Task<void> {
        for (int i = 1; i <= kEach; ++i) {
          if (i % 3 == 0 && ch.try_send(i) == TrySend::Sent) continue;
          auto v7 = co_await ch.send(i);
          EXPECT_TRUE(v7);
        }
        co_await producers_done.send(p);
      }, asio::detached);
    for (int c = 0; c < kConsumers; ++c)
      asio::co_spawn(ex, [&, ch, consumers_done]() mutable -> Task<void> {
        while (auto v = co_await ch.receive()) {
          sum += *v;
          ++count;
        }
        co_await consumers_done.send(c);
      }, asio::detached);
    for (int p = 0; p < kProducers; ++p) co_await producers_done.receive();
    ch.close();
    for (int c = 0; c < kConsumers; ++c) co_await consumers_done.receive();
  }());
  EXPECT_EQ(count.load(), kProducers * kEach);
  EXPECT_EQ(sum.load(), long(kProducers) * kEach * (kEach + 1) / 2);
}

TEST(CancelAsync, CancelWakesEveryWaiterOnEveryContext) {
  CancelToken token;
  CancelToken child = token.child();
  std::atomic<int> woken{0};
  auto waiters = [&](CancelToken t) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    Channel<int> done(3);
    for (int i = 0; i < 3; ++i)
      asio::co_spawn(ex, [&, t, done]() mutable -> Task<void> {
        co_await wait_cancelled(t);
        ++woken;
        co_await done.send(i);
      }, asio::detached);
    for (int i = 0; i < 3; ++i) co_await done.receive();
  };
  std::thread a([&] { Runtime(1).block_on(waiters(token)); });
  std::thread b([&] { Runtime(2).block_on(waiters(child)); });
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(woken.load(), 0);
  token.cancel();
  a.join();
  b.join();
  EXPECT_EQ(woken.load(), 6);

  // Already cancelled: completes at once.
  Runtime rt;
  rt.block_on(wait_cancelled(token));
}

TEST(CancelAsync, SelectAgainstTheTokenAndTimeouts) {
  Runtime rt;
  rt.block_on([]() -> Task<void> {
    CancelToken token;
    // The timer wins; the losing wait is withdrawn cleanly.
    auto r = co_await select(wait_cancelled(token), sleep_for(2ms));
    EXPECT_EQ(r.index(), 1u);
    token.cancel();
    auto r2 = co_await select(wait_cancelled(token), sleep_for(1h));
    EXPECT_EQ(r2.index(), 0u);

    auto slow = []() -> Task<int> {
      co_await sleep_for(1h);
      co_return 1;
    };
    auto fast = []() -> Task<Result<int>> { co_return Error("nope"); };
    auto t0 = std::chrono::steady_clock::now();
    auto v8 = co_await with_timeout(5ms, slow());
    EXPECT_EQ(v8, std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    auto res = co_await with_timeout(1h, fast());
    EXPECT_TRUE(res && !res->ok() && res->error().message() == "nope");
    auto v9 = co_await with_timeout(1h, sleep_for(0ms));
    EXPECT_TRUE(v9);
    auto v10 = co_await with_timeout(1ms, sleep_for(1h));
    EXPECT_FALSE(v10);

    auto three = co_await select(slow(), fast(), sleep_for(1h));
    EXPECT_EQ(three.index(), 1u);
  }());
}

TEST(OneshotAndNotify, DeliverOnceAndReportDroppedEnds) {
  Runtime rt;
  rt.block_on([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    {
      auto [tx, rx] = oneshot<int>();
      asio::co_spawn(ex, [tx = std::move(tx)]() mutable -> Task<void> {
        co_await sleep_for(1ms);
        EXPECT_TRUE(tx.send(7));
        EXPECT_FALSE(tx.send(8));
      }, asio::detached);
      auto v11 = co_await rx.receive();
      EXPECT_EQ(v11, 7);
    }
    {
      auto [tx, rx] = oneshot<int>();
      { auto gone = std::move(tx); }
      auto v12 = co_await rx.receive();
      EXPECT_EQ(v12, std::nullopt);
    }
    {
      auto [tx, rx] = oneshot<int>();
      { auto gone = std::move(rx); }
      EXPECT_FALSE(tx.send(1));
    }

    Notify n;
    n.notify_one();  // no waiter yet: the permit is kept
    auto v13 = co_await with_timeout(1s, n.wait());
    EXPECT_TRUE(v13);
    auto v14 = co_await with_timeout(2ms, n.wait());
    EXPECT_FALSE(v14) << "one permit only";
    int woken = 0;
    for (int i = 0; i < 3; ++i)
      asio::co_spawn(ex, [&]() -> Task<void> { co_await n.wait(); ++woken; }, asio::detached);
    co_await sleep_for(1ms);
    n.notify_all();
    co_await sleep_for(1ms);
    EXPECT_EQ(woken, 3);
  }());
}

TEST(Runtime, TasksStillParkedAtTheEndAreDestroyedWithIt) {
  auto rt = std::make_unique<Runtime>(2);
  Channel<int> ch(1);
  CancelToken never;
  rt->block_on([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [ch]() mutable -> Task<void> { co_await ch.receive(); }, asio::detached);
    asio::co_spawn(ex, wait_cancelled(never), asio::detached);
    co_await sleep_for(1ms);
  }());
  rt.reset();  // the sanitizer build would report the parked frames as leaks
  EXPECT_EQ(ch.try_send(1), TrySend::Sent);
}
