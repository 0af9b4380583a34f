/*
 * Tests WaitAny, which takes a list of queues, cancellation tokens and events plus an optional
 * deadline, and returns the index of the first ready source in list order, or -1 when the deadline
 * passes. It does not consume anything: callers take the item themselves afterwards. Event is also
 * checked as a one-shot signal.
 */
#include "util/wait.h"

#include "util/cancellation.h"
#include "util/queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <thread>

namespace brivane {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kGuard = 30s;

TEST(WaitAnyTest, ReportsTheFirstReadySourceByPriority) {
  Queue<int> chunks(1), ends(1);
  CancellationToken token;
  Event done;
  // Nothing is ready, so the 10ms deadline yields -1.
  EXPECT_EQ(WaitAny({&chunks, &ends, &token, &done}, Clock::now() + 10ms), -1);

  ASSERT_TRUE(ends.TrySend(1));
  ASSERT_TRUE(chunks.TrySend(2));
  // A chunk handed over before the end is taken first.
  EXPECT_EQ(WaitAny({&chunks, &ends, &token}), 0);
  EXPECT_EQ(chunks.TryReceive(), 2);
  // Only after TryReceive drains chunks does ends become the first ready source.
  EXPECT_EQ(WaitAny({&chunks, &ends, &token}), 1);
  EXPECT_EQ(ends.TryReceive(), 1);

  chunks.Close();
  EXPECT_EQ(WaitAny({&token, &chunks}), 1) << "a closed queue is ready";
  token.Cancel();
  EXPECT_EQ(WaitAny({&token, &chunks}), 0);
  done.Set();
  EXPECT_EQ(WaitAny({&done}, Clock::now() - 1s), 0) << "ready wins over a past deadline";
}

TEST(WaitAnyTest, WakesOnChangesFromOtherThreads) {
  // which selects the source to trigger, and it is also the index WaitAny must return.
  for (int which = 0; which < 4; which++) {
    Queue<int> q(0);
    CancellationToken token;
    Event event;
    Queue<int> closed(1);
    std::latch started(1);
    auto waiter = std::async(std::launch::async, [&] {
      started.count_down();
      return WaitAny({&q, &token, &event, &closed}, Clock::now() + kGuard);
    });
    started.wait();
    std::future<bool> sender;
    switch (which) {
    case 0:
      // The hand-over Send blocks until taken; WaitAny reports q ready while the sender still
      // waits.
      sender = std::async(std::launch::async, [&] { return q.Send(5); });
      break;
    case 1:
      token.Cancel();
      break;
    case 2:
      event.Set();
      break;
    case 3:
      closed.Close();
      break;
    }
    ASSERT_EQ(waiter.wait_for(kGuard), std::future_status::ready);
    EXPECT_EQ(waiter.get(), which);
    if (which == 0) {
      EXPECT_EQ(q.TryReceive(), 5) << "the hand-over completes through TryReceive";
      EXPECT_TRUE(sender.get());
    }
  }
}

TEST(WaitAnyTest, ATokenDeadlineWakesTheWait) {
  Queue<int> q(1);
  CancellationToken timed = CancellationToken().WithTimeout(20ms);
  // q has room but no item, so it never becomes ready; only the token's 20ms timeout ends this
  // wait.
  EXPECT_EQ(WaitAny({&q, &timed}), 1);
  EXPECT_TRUE(timed.DeadlineExceeded());
}

TEST(EventTest, OneShotSignal) {
  Event e;
  EXPECT_FALSE(e.IsSet());
  EXPECT_FALSE(e.WaitUntil(Clock::now() + 10ms));
  auto waiter = std::async(std::launch::async, [&] { return e.WaitUntil(Clock::now() + kGuard); });
  e.Set();
  // A second Set is harmless, and the event stays set.
  e.Set();
  EXPECT_TRUE(waiter.get());
  EXPECT_TRUE(e.IsSet());
  // Returns immediately because the event is already set.
  e.Wait();
}

} // namespace
} // namespace brivane
