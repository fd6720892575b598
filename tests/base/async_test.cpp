#include "base/async.h"

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <latch>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "base/cancel_async.h"
#include "base/result.h"
#include "base/strand.h"
#include "base/thread.h"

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

namespace {

// What the bumpers share: a plain counter, and a flag that tells when two
// of them are ever inside their step at once.
struct Bumpers {
  int counter = 0;
  std::atomic<bool> inside{false};
  std::atomic<int> overlaps{0};
  std::atomic<int> left{8};
  Notify done;
};

// Bumps the counter `times` times, letting others run between bumps.
Task<void> bump(Bumpers& b, int times) {
  for (int i = 0; i < times; ++i) {
    if (b.inside.exchange(true)) ++b.overlaps;
    ++b.counter;
    std::this_thread::sleep_for(std::chrono::microseconds(20));  // a window for another to come in
    b.inside = false;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  if (--b.left == 0) b.done.notify_one();
}

// Eight bumpers spawned on the caller's executor; the count they reach.
Task<int> bump_on_own_executor(Bumpers& b) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < 8; ++i) asio::co_spawn(ex, bump(b, 200), asio::detached);
  co_await b.done.wait();
  co_return b.counter;
}

Task<int> fails() {
  throw std::runtime_error("boom");
  co_return 0;
}

}  // namespace

TEST(OnOwnStrand, RunsTheTaskAndWhatItSpawnsOneAtATimeAndHandsBackItsResult) {
  // Four threads run the io_context; only the strand keeps the bumpers from
  // running at once.
  Runtime rt(4);
  Bumpers bumpers;
  EXPECT_EQ(rt.block_on(on_own_strand(bump_on_own_executor(bumpers))), 8 * 200);
  EXPECT_EQ(bumpers.overlaps, 0);
  EXPECT_THROW(rt.block_on(on_own_strand(fails())), std::runtime_error);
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
      asio::co_spawn(ex, [&, ch, consumers_done, c]() mutable -> Task<void> {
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
  std::latch parked(6);
  auto waiters = [&](CancelToken t) -> Task<void> {
    // The waiters share a strand, so a handler one of them posts runs only
    // after the step that parks it on the token; the notice takes a second
    // hop so that a wake-up posted while parking would run before it.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    Channel<int> done(3);
    // `i` by value: the loop, and the stack it ran on, are gone when a
    // waiter sends it.
    for (int i = 0; i < 3; ++i)
      asio::co_spawn(strand, [&, t, done, strand, i]() mutable -> Task<void> {
        asio::post(strand, [&parked, strand] { asio::post(strand, [&parked] { parked.count_down(); }); });
        co_await wait_cancelled(t);
        ++woken;
        co_await done.send(i);
      }, asio::detached);
    for (int i = 0; i < 3; ++i) co_await done.receive();
  };
  OwnedThread a([&](const CancelToken&) { Runtime(1).block_on(waiters(token)); });
  OwnedThread b([&](const CancelToken&) { Runtime(2).block_on(waiters(child)); });
  parked.wait();
  EXPECT_EQ(woken.load(), 0);
  token.cancel();
  a.stop_and_join();
  b.stop_and_join();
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

TEST(SenderReceiver, LastSenderGoneEndsTheChannelAfterItsItems) {
  Runtime rt;
  rt.block_on([]() -> Task<void> {
    auto [tx, rx] = channel<std::string>(4);
    {
      Sender<std::string> copy = tx;
      EXPECT_EQ(copy.try_send("a"), TrySend::Sent);
      auto moved = std::move(tx);
      EXPECT_TRUE(co_await moved.send("b"));
      EXPECT_FALSE(rx.is_closed()) << "a copy is still alive";
    }
    EXPECT_TRUE(rx.is_closed());
    auto a = co_await rx.receive();
    auto b = co_await rx.receive();
    auto end = co_await rx.receive();
    EXPECT_EQ(a, "a");
    EXPECT_EQ(b, "b");
    EXPECT_EQ(end, std::nullopt);

    // A receiver already parked is woken by the last sender going away.
    auto ex = co_await asio::this_coro::executor;
    auto [tx2, rx2] = channel<int>(1);
    std::optional<std::optional<int>> got;
    asio::co_spawn(ex, [&, rx2 = std::move(rx2)]() mutable -> Task<void> { got = co_await rx2.receive(); },
                   asio::detached);
    co_await sleep_for(1ms);
    EXPECT_FALSE(got);
    { auto gone = std::move(tx2); }
    auto woke = co_await with_timeout(5s, [&]() -> Task<void> {
      while (!got) co_await sleep_for(1ms);
    }());
    EXPECT_TRUE(woke && *got == std::nullopt);
  }());
}

TEST(SenderReceiver, ReceiverGoneFailsEverySendAndWakesBlockedSenders) {
  Runtime rt;
  rt.block_on([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto tx_rx = channel<std::shared_ptr<int>>(1);
    auto tx = std::move(tx_rx.first);
    auto rx = std::move(tx_rx.second);
    auto ttx_trx = thread_bridge<int>(1);
    auto ttx = std::move(ttx_trx.first);
    auto trx = std::move(ttx_trx.second);
    auto queued = std::make_shared<int>(1);
    EXPECT_EQ(tx.try_send(queued), TrySend::Sent);
    EXPECT_EQ(ttx.try_push(1), TrySend::Sent);

    // One coroutine and one thread wait for room on full channels.
    std::optional<bool> task_sent;
    asio::co_spawn(ex, [&, tx]() mutable -> Task<void> { task_sent = co_await tx.send(std::make_shared<int>(2)); },
                   asio::detached);
    std::atomic<int> thread_pushed{-1};
    std::thread pusher([&, ttx]() mutable { thread_pushed = ttx.push(2) ? 1 : 0; });
    co_await sleep_for(2ms);
    EXPECT_FALSE(task_sent);
    EXPECT_EQ(thread_pushed.load(), -1);

    { auto gone = std::move(rx); }
    { auto gone = std::move(trx); }
    EXPECT_EQ(queued.use_count(), 1) << "what was queued is dropped with the last receiver";
    pusher.join();
    EXPECT_EQ(thread_pushed.load(), 0);
    co_await with_timeout(5s, [&]() -> Task<void> {
      while (!task_sent) co_await sleep_for(1ms);
    }());
    EXPECT_EQ(task_sent, false);
    EXPECT_EQ(tx.try_send(nullptr), TrySend::Closed);
    auto late = co_await tx.send(nullptr);
    EXPECT_FALSE(late);
    EXPECT_FALSE(ttx.push(3));
    EXPECT_EQ(ttx.try_push(3), TrySend::Closed);
  }());
}

TEST(ThreadBridge, PushWaitsForRoomAndStopsOnItsToken) {
  auto tx_rx = thread_bridge<int>(2);
  auto tx = std::move(tx_rx.first);
  auto rx = std::move(tx_rx.second);
  CancelToken stop;
  std::atomic<int> pushed{0};
  std::atomic<bool> last_push_result{true};
  std::thread producer([&, tx = std::move(tx)]() mutable {
    for (int i = 0; i < 5; ++i) {
      if (!tx.push(i, stop)) {
        last_push_result = false;
        return;
      }
      ++pushed;
    }
  });
  Runtime rt;
  rt.block_on([&]() -> Task<void> {
    auto first = co_await rx.receive();
    EXPECT_EQ(first, 0);
  }());
  // Room for two more, then the producer blocks until stopped.
  while (pushed.load() < 3) std::this_thread::yield();
  stop.cancel();
  producer.join();
  EXPECT_EQ(pushed.load(), 3);
  EXPECT_FALSE(last_push_result.load());
  EXPECT_EQ(rx.try_receive(), 1);
  EXPECT_EQ(rx.try_receive(), 2);
}

// A receive raced in select must never lose an item nor deliver it twice,
// whatever it loses against. Producers run on their own threads so that
// items arrive at any moment of the select.
TEST(Select, RacedReceivesLoseNothing) {
  constexpr int kItems = 3000;
  enum class Rival { Timer, Cancellation, OtherChannel };
  for (Rival rival : {Rival::Timer, Rival::Cancellation, Rival::OtherChannel}) {
    SCOPED_TRACE(static_cast<int>(rival));
    auto tx1_rx1 = thread_bridge<int>(4);
    auto tx1 = std::move(tx1_rx1.first);
    auto rx1 = std::move(tx1_rx1.second);
    auto tx2_rx2 = thread_bridge<int>(4);
    auto tx2 = std::move(tx2_rx2.first);
    auto rx2 = std::move(tx2_rx2.second);
    std::vector<int> seen1(kItems), seen2(kItems);
    std::atomic<int> losses{0};  // selects that the receive did not win
    // The first channel's producer holds back until the rival has won once,
    // so every run takes the losing path at least once, however fast the
    // producer is; the rest of the race is left to the threads.
    auto produce = [&losses](ThreadSender<int> tx, bool after_first_loss) {
      if (after_first_loss) {
        while (losses.load() == 0) std::this_thread::yield();
      }
      for (int i = 0; i < kItems; ++i) {
        if (i % 7 == 0) std::this_thread::yield();
        EXPECT_TRUE(tx.push(i));
      }
    };
    std::thread p1(produce, std::move(tx1), true);
    std::thread p2;
    if (rival == Rival::OtherChannel) p2 = std::thread(produce, std::move(tx2), false);
    else { auto gone = std::move(tx2); }

    Runtime rt(2);
    rt.block_on([&]() -> Task<void> {
      auto strand = asio::make_strand(rt.context());
      co_await asio::co_spawn(strand, [&]() -> Task<void> {
        auto count = [](std::vector<int>& seen, const std::optional<int>& v) {
          if (v) ++seen.at(*v);
          return v.has_value();
        };
        bool open1 = true, open2 = rival == Rival::OtherChannel;
        while (open1 || open2) {
          if (!open1) {
            open2 = count(seen2, co_await rx2.receive());
            continue;
          }
          switch (rival) {
            case Rival::Timer: {
              auto r = co_await select(rx1.receive(), sleep_for(std::chrono::microseconds(losses.load() % 3 * 20)));
              if (r.index() == 0) open1 = count(seen1, std::get<0>(r));
              else ++losses;
              break;
            }
            case Rival::Cancellation: {
              CancelToken token;
              asio::post(rt.context(), [token] { token.cancel(); });
              auto r = co_await select(rx1.receive(), wait_cancelled(token));
              if (r.index() == 0) open1 = count(seen1, std::get<0>(r));
              else ++losses;
              break;
            }
            case Rival::OtherChannel: {
              if (!open2) {
                open1 = count(seen1, co_await rx1.receive());
                break;
              }
              auto r = co_await select(rx1.receive(), rx2.receive());
              if (r.index() == 0) {
                open1 = count(seen1, std::get<0>(r));
              } else {
                open2 = count(seen2, std::get<1>(r));
                ++losses;
              }
              break;
            }
          }
        }
      }(), asio::use_awaitable);
    }());
    p1.join();
    if (p2.joinable()) p2.join();
    EXPECT_GT(losses.load(), 0) << "the race was never run";
    auto exactly_once = [](const std::vector<int>& seen) {
      return std::count(seen.begin(), seen.end(), 1) == static_cast<long>(seen.size());
    };
    EXPECT_TRUE(exactly_once(seen1));
    if (rival == Rival::OtherChannel) {
      EXPECT_TRUE(exactly_once(seen2));
    }
  }
}

// Operations that are ready together: the loser's item or permit is put
// back where it came from, for the next receive or wait.
TEST(Select, ALoserThatTookItsItemGivesItBack) {
  Runtime rt;
  rt.block_on([]() -> Task<void> {
    auto [tx1, rx1] = channel<int>(2);
    auto [tx2, rx2] = channel<int>(2);
    tx1.try_send(1);
    tx2.try_send(2);
    tx2.try_send(3);
    auto r = co_await select(rx1.receive(), rx2.receive());
    EXPECT_EQ(r.index(), 0u);
    EXPECT_EQ(rx2.try_receive(), 2) << "the loser's item is back at the front";
    EXPECT_EQ(rx2.try_receive(), 3);

    auto [otx, orx] = oneshot<int>();
    otx.send(7);
    auto o = co_await select(sleep_for(0ms), orx.receive());
    auto again = co_await orx.receive();
    EXPECT_EQ(o.index() == 0 ? again : std::get<1>(o), 7) << "delivered once, by one of the two";

    Notify a, b;
    a.notify_one();
    b.notify_one();
    auto n = co_await select(a.wait(), b.wait());
    EXPECT_EQ(n.index(), 0u);
    auto kept = co_await with_timeout(1s, b.wait());
    EXPECT_TRUE(kept) << "the loser's permit is still there";
  }());
}

namespace {
// Steps through `n` cancellable waits; each step hands the coroutine to
// whichever thread takes the timer's completion and sets up a new
// cancellation handler for the next wait.
Task<void> timer_steps(int n, std::atomic<int>& ended) {
  struct Count {
    std::atomic<int>& ended;
    ~Count() { ++ended; }
  } count{ended};
  for (int i = 0; i < n; ++i) co_await sleep_for(0us);
}
}  // namespace

// select straight on an io_context that two threads run, with no strand of
// the caller's: the winner ends on one thread and cancels the loser at once,
// while the loser may be running, or replacing its cancellation handler, on
// the other. Many rounds of that race, each awaiting both operations.
TEST(Select, CancelsTheLoserWhileTwoThreadsRunTheOperations) {
  constexpr int kRounds = 2000;
  Runtime rt(2);
  std::atomic<int> ended{0};
  int rounds_with_all_ended = 0;
  rt.block_on([&]() -> Task<void> {
    for (int round = 0; round < kRounds; ++round) {
      co_await select(timer_steps(1 + round % 3, ended), timer_steps(1 + round / 3 % 2, ended));
      if (ended.load() == 2 * (round + 1)) ++rounds_with_all_ended;
    }
  }());
  EXPECT_EQ(rounds_with_all_ended, kRounds) << "select returned before its loser had ended";
}
