/*
 * Exercises cancellation with plain threads and no coroutine: how it spreads through shared
 * handles and down to descendants, how it releases blocked threads, and when callbacks run. Each
 * test builds its own tokens, cancels one, and then reads the flags or counters that the cancel
 * should or should not have changed.
 */
#include "base/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using pemvo::base::CancelToken;
using namespace std::chrono_literals;

TEST(CancelToken, ClonesShareOneStateAndChildrenFollowParentsOnly) {
  CancelToken root;
  CancelToken copy = root.clone();
  CancelToken child = root.child();
  CancelToken grandchild = child.child();
  CancelToken sibling = root.child();
  EXPECT_TRUE(copy.same_as(root));
  EXPECT_FALSE(child.same_as(root));

  child.cancel();  // never travels upwards or sideways
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());

  copy.cancel();  // through any handle, down to every descendant
  EXPECT_TRUE(root.is_cancelled());
  EXPECT_TRUE(sibling.is_cancelled());
  EXPECT_TRUE(root.child().is_cancelled()) << "a child of a cancelled token starts cancelled";
  copy.cancel();  // idempotent
  EXPECT_TRUE(root.is_cancelled());
}

TEST(CancelToken, ChildOutlivingParentAndDroppedChildren) {
  CancelToken orphan;
  {
    CancelToken parent;
    for (int i = 0; i < 1000; ++i) (void)parent.child();  // dropped children unregister
    // The parent ends at the brace below, so the checks after it run on a child whose parent is
    // gone.
    orphan = parent.child();
  }
  EXPECT_FALSE(orphan.is_cancelled());
  orphan.cancel();
  EXPECT_TRUE(orphan.is_cancelled());
}

TEST(CancelToken, CancelWakesEveryBlockedThreadIncludingChildWaiters) {
  CancelToken token;
  CancelToken child = token.child();
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  // Odd numbers wait on the child and even ones on the token itself, two threads each, so one
  // cancel has to release both groups.
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      (i % 2 ? child : token).wait();
      woken.fetch_add(1);
    });
  // Gives the threads time to block. One that starts late still passes, since waiting on a
  // cancelled token returns at once.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(woken.load(), 0);
  EXPECT_FALSE(token.wait_for(1ms));
  token.cancel();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken.load(), 4);
  EXPECT_TRUE(token.wait_for(0ms));
  token.wait();  // already cancelled: returns at once
}

TEST(CancelToken, RegistrationsRunOnceAndStopWhenDropped) {
  CancelToken token;
  int fired = 0, dropped_fired = 0;
  // Holding `reg` keeps this callback registered; the next registration ends at its own brace,
  // before the cancel.
  auto reg = token.on_cancel([&] { ++fired; });
  { auto gone = token.on_cancel([&] { ++dropped_fired; }); }
  token.cancel();
  token.cancel();
  // Read right after cancel(), so the callback must have run by the time that call returns.
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(dropped_fired, 0);
  int late = 0;
  auto reg2 = token.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1) << "registering on a cancelled token runs at once";
}
