#include "base/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <boost/asio/post.hpp>

#include "base/async.h"
#include "base/background_runtime.h"
#include "base/job_thread.h"

using namespace pemvo::base;
using namespace std::chrono_literals;

// A destroyed owner never leaves its thread running, whatever the thread was
// waiting for: its token, room in a full bridge, or the next item.
TEST(OwnedThread, DestroyingTheOwnerStopsAndJoinsItsThread) {
  auto bridge = thread_bridge<int>(1);
  ThreadSender<int> tx = std::move(bridge.first);
  Receiver<int> rx = std::move(bridge.second);
  auto inbound = thread_bridge<int>(1);
  Receiver<int> nothing_comes = std::move(inbound.second);
  ASSERT_EQ(tx.try_push(0), TrySend::Sent);  // full from now on

  struct Case {
    const char* name;
    std::function<void(const CancelToken&)> wait;
  };
  const Case cases[] = {
      {"token", [](const CancelToken& stop) { stop.wait(); }},
      {"push into a full bridge", [&](const CancelToken& stop) { EXPECT_FALSE(tx.push(1, stop)); }},
      {"receive from an empty bridge", [&](const CancelToken& stop) {
         EXPECT_EQ(nothing_comes.receive_for(std::chrono::hours(1), &stop), std::nullopt);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> started{false}, returned{false};
    {
      OwnedThread owner([&](const CancelToken& stop) {
        started = true;
        c.wait(stop);
        std::this_thread::sleep_for(20ms);  // a slow exit is still waited for
        returned = true;
      });
      while (!started) std::this_thread::yield();
      EXPECT_TRUE(owner.running());
    }
    EXPECT_TRUE(returned.load());
  }
  EXPECT_EQ(rx.try_receive(), 0);
  EXPECT_EQ(rx.try_receive(), std::nullopt) << "the stopped push sent nothing";
}

TEST(OwnedThread, FollowsItsParentAndMovesOwnership) {
  CancelToken parent;
  std::atomic<int> ended{0};
  OwnedThread a([&](const CancelToken& stop) {
    stop.wait();
    ++ended;
  }, parent);
  OwnedThread b([&](const CancelToken& stop) {
    stop.wait();
    ++ended;
  });
  parent.cancel();
  while (ended.load() < 1) std::this_thread::yield();
  EXPECT_EQ(ended.load(), 1) << "only the child of the cancelled parent ended";
  b = std::move(a);  // b's own thread is stopped and joined first
  EXPECT_EQ(ended.load(), 2);
  EXPECT_FALSE(a.running());
  b.stop_and_join();
  EXPECT_FALSE(b.running());
}

TEST(ThreadBridge, AThreadReceivesUntilTheEnd) {
  auto bridge = thread_bridge<int>(2);
  Receiver<int> rx = std::move(bridge.second);
  std::thread producer([tx = std::move(bridge.first)]() mutable {
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(tx.push(i));
  });
  int expected = 0;
  while (auto v = rx.receive_for(10s)) EXPECT_EQ(*v, expected++);
  producer.join();
  EXPECT_EQ(expected, 100);
  EXPECT_TRUE(rx.is_closed());
  EXPECT_EQ(rx.receive_for(1ms), std::nullopt);
}

// Jobs run one after another on a thread other than the caller's, in the
// order queued; a full queue makes the poster wait instead of growing; a
// result or an exception comes back to the caller.
TEST(JobThread, RunsJobsInOrderOffTheCallerAndWaitsForRoom) {
  Runtime rt;
  rt.block_on([]() -> Task<void> {
    JobThread jobs(1);
    const auto caller = std::this_thread::get_id();
    std::mutex mu;
    std::vector<int> order;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first_running{false};
    JobThread::Job first = [&, released](const CancelToken&) {
      first_running = true;
      released.wait();
      std::lock_guard lk(mu);
      order.push_back(1);
    };
    co_await jobs.post(std::move(first));
    while (!first_running) co_await sleep_for(1ms);
    JobThread::Job second = [&](const CancelToken&) {  // fills the one place
      std::lock_guard lk(mu);
      order.push_back(2);
    };
    co_await jobs.post(std::move(second));
    EXPECT_EQ(jobs.pending(), 2u);
    // The third post can only be queued once the second has started.
    auto third = [&]() -> Task<void> {
      JobThread::Job job = [&](const CancelToken&) {
        std::lock_guard lk(mu);
        order.push_back(3);
      };
      co_await jobs.post(std::move(job));
    };
    auto blocked = co_await with_timeout(50ms, third());
    EXPECT_FALSE(blocked) << "a full queue takes no further job";
    release.set_value();
    co_await third();
    auto thread_id = [](const CancelToken&) { return std::this_thread::get_id(); };
    const auto where = co_await jobs.call(thread_id);
    EXPECT_NE(where, caller);
    {
      std::lock_guard lk(mu);
      EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    }
    bool threw = false;
    try {
      auto failing = [](const CancelToken&) -> int { throw std::runtime_error("walk failed"); };
      co_await jobs.call(failing);
    } catch (const std::runtime_error& e) {
      threw = std::string(e.what()) == "walk failed";
    }
    EXPECT_TRUE(threw);
    auto seven = [](const CancelToken&) { return 7; };
    EXPECT_EQ(co_await jobs.call(seven), 7) << "the thread survives a throwing job";
  }());
}

// Dropping the owner stops the running job through its token, never starts
// the queued ones and joins the thread.
TEST(JobThread, DestroyingTheOwnerStopsTheRunningJobAndDropsTheRest) {
  Runtime rt;
  std::atomic<bool> running{false}, stopped{false}, queued_ran{false};
  auto queued_capture = std::make_shared<int>(0);
  rt.block_on([&]() -> Task<void> {
    JobThread jobs;
    JobThread::Job waits = [&](const CancelToken& stop) {
      running = true;
      stop.wait();
      stopped = true;
    };
    co_await jobs.post(std::move(waits));
    // Named, not a temporary inside the co_await (g++ 12 may leak those).
    JobThread::Job queued = [&, c = queued_capture](const CancelToken&) { queued_ran = true; };
    co_await jobs.post(std::move(queued));
    while (!running) co_await sleep_for(1ms);
  }());
  EXPECT_TRUE(stopped.load());
  EXPECT_FALSE(queued_ran.load());
  EXPECT_EQ(queued_capture.use_count(), 1) << "the dropped job was destroyed";
}

// Work posted to the run time runs off the caller on as many threads as it
// was given (two handlers that wait for each other both finish), and stop()
// may be called again after it has joined them.
TEST(BackgroundRuntime, RunsWorkOnItsOwnThreadsUntilStopped) {
  BackgroundRuntime rt(2);
  std::latch both(2);
  std::promise<void> done_a, done_b;
  std::atomic<bool> on_caller{false};
  const auto caller = std::this_thread::get_id();
  for (auto* done : {&done_a, &done_b})
    boost::asio::post(rt.executor(), [&, done] {
      if (std::this_thread::get_id() == caller) on_caller = true;
      both.count_down();
      const auto give_up = std::chrono::steady_clock::now() + 10s;
      while (!both.try_wait() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
      if (both.try_wait()) done->set_value();
    });
  auto a = done_a.get_future();
  auto b = done_b.get_future();
  EXPECT_EQ(a.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(b.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(on_caller);
  rt.stop();
  rt.stop();
}
