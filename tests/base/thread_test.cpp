#include "base/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "base/async.h"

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
