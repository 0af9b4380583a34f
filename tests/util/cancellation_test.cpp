#include "util/cancellation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <optional>
#include <thread>
#include <vector>

namespace brivane {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kGuard = 30s;

// Runs f on another thread and fails instead of hanging if it deadlocks.
template <class F> void finishesWithoutDeadlock(F f) {
  auto done = std::async(std::launch::async, f);
  ASSERT_EQ(done.wait_for(kGuard), std::future_status::ready) << "deadlock";
  done.get();
}

TEST(CancellationTest, CancelRunsEachCallbackOnce) {
  CancellationToken token;
  std::atomic<int> a{0}, b{0}, removed{0};
  auto ra = token.OnCancel([&] { a++; });
  auto rb = token.OnCancel([&] { b++; });
  {
    auto gone = token.OnCancel([&] { removed++; });
  }
  EXPECT_FALSE(token.IsCancelled());
  std::vector<std::thread> cancellers;
  for (int i = 0; i < 4; i++)
    cancellers.emplace_back([&] { token.Cancel(); });
  for (auto& t : cancellers)
    t.join();
  EXPECT_TRUE(token.IsCancelled());
  EXPECT_FALSE(token.DeadlineExceeded());
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(removed, 0) << "a destroyed registration still ran";
  // Registering on a cancelled token runs the callback at once.
  int late = 0;
  auto rl = token.OnCancel([&] { late++; });
  EXPECT_EQ(late, 1);
  token.Cancel();
  EXPECT_EQ(late, 1);
}

TEST(CancellationTest, ChildrenFollowTheirParent) {
  CancellationToken parent;
  CancellationToken child = parent.Child();
  CancellationToken grandchild = child.WithTimeout(1h);
  CancellationToken sibling = parent.Child();
  std::atomic<int> grandchildCallbacks{0};
  auto r = grandchild.OnCancel([&] { grandchildCallbacks++; });

  sibling.Cancel();
  EXPECT_FALSE(parent.IsCancelled()) << "a child does not cancel its parent";
  EXPECT_FALSE(child.IsCancelled());

  {
    // A child dropped before the parent is cancelled leaves nothing behind.
    CancellationToken shortLived = parent.Child();
    auto rs = shortLived.OnCancel([] { FAIL() << "callback of a dropped child ran"; });
  }
  parent.Cancel();
  EXPECT_TRUE(child.IsCancelled());
  EXPECT_TRUE(grandchild.IsCancelled());
  EXPECT_EQ(grandchildCallbacks, 1);
  EXPECT_TRUE(parent.Child().IsCancelled()) << "a child of a cancelled token starts cancelled";
}

TEST(CancellationTest, DeadlinesAreObservedWithoutATimer) {
  CancellationToken root;
  EXPECT_EQ(root.Deadline(), Clock::time_point::max());
  EXPECT_FALSE(root.WaitUntil(Clock::now() + 10ms));
  EXPECT_FALSE(root.WaitFor(1ms));

  auto before = Clock::now();
  CancellationToken timed = root.WithTimeout(30ms);
  EXPECT_LE(timed.Deadline(), Clock::now() + 30ms);
  EXPECT_GE(timed.Deadline(), before + 30ms);
  // A child cannot outlive its parent's deadline, but may end earlier.
  EXPECT_EQ(timed.WithTimeout(1h).Deadline(), timed.Deadline());
  EXPECT_LT(timed.WithTimeout(1ms).Deadline(), timed.Deadline());

  EXPECT_TRUE(timed.WaitUntil(Clock::time_point::max())) << "the deadline ends the wait";
  EXPECT_GE(Clock::now(), timed.Deadline());
  EXPECT_TRUE(timed.IsCancelled());
  EXPECT_TRUE(timed.DeadlineExceeded());
  EXPECT_TRUE(timed.Child().IsCancelled());
  EXPECT_FALSE(root.IsCancelled());

  // Cancel before the deadline is not a deadline.
  CancellationToken cut = root.WithTimeout(1h);
  cut.Cancel();
  EXPECT_TRUE(cut.WaitFor(kGuard));
  EXPECT_FALSE(cut.DeadlineExceeded());

  // A duration too long to add to now means no deadline, not an overflow.
  EXPECT_EQ(root.WithTimeout(Clock::duration::max()).Deadline(), Clock::time_point::max());
}

TEST(CancellationTest, WaitWakesOnCancelFromAnotherThread) {
  CancellationToken token;
  std::latch waiting(1);
  auto waiter = std::async(std::launch::async, [&] {
    waiting.count_down();
    return token.WaitUntil(Clock::now() + kGuard);
  });
  waiting.wait();
  token.Cancel();
  EXPECT_TRUE(waiter.get());
}

TEST(CancellationTest, CallbacksMayTouchRegistrationsAndOtherTokens) {
  finishesWithoutDeadlock([] {
    // A callback destroys its own registration.
    CancellationToken token;
    std::optional<CancellationToken::Registration> self;
    int ran = 0;
    self = token.OnCancel([&] {
      ran++;
      self.reset();
    });
    token.Cancel();
    EXPECT_EQ(ran, 1);
  });
  finishesWithoutDeadlock([] {
    // Callbacks that cancel each other's tokens, and one that removes another
    // registration of the same token before it ran.
    CancellationToken a, b;
    std::optional<CancellationToken::Registration> later;
    int laterRan = 0;
    auto ra = a.OnCancel([&] {
      b.Cancel();
      later.reset();
    });
    later = a.OnCancel([&] { laterRan++; });
    auto rb = b.OnCancel([&] { a.Cancel(); });
    a.Cancel();
    EXPECT_TRUE(b.IsCancelled());
    EXPECT_EQ(laterRan, 0);
  });
  finishesWithoutDeadlock([] {
    // The last reference to a child dropped inside the parent's cancellation.
    CancellationToken parent;
    std::optional<CancellationToken> child = parent.Child();
    auto r = child->OnCancel([&] { child.reset(); });
    parent.Cancel();
    EXPECT_FALSE(child.has_value());
  });
  finishesWithoutDeadlock([] {
    // A callback registers on the token being cancelled: it runs at once.
    CancellationToken token;
    int inner = 0;
    std::optional<CancellationToken::Registration> innerReg;
    auto r = token.OnCancel([&] { innerReg = token.OnCancel([&] { inner++; }); });
    token.Cancel();
    EXPECT_EQ(inner, 1);
  });
}

TEST(CancellationTest, RemovingARegistrationWaitsForItsRunningCallback) {
  // What a callback captured may be freed as soon as its registration is gone.
  CancellationToken token;
  std::latch entered(1), release(1);
  std::atomic<bool> finished{false};
  std::optional<CancellationToken::Registration> reg = token.OnCancel([&] {
    entered.count_down();
    release.wait();
    finished = true;
  });
  std::thread canceller([&] { token.Cancel(); });
  entered.wait();
  std::atomic<bool> resetting{false};
  auto remover = std::async(std::launch::async, [&] {
    resetting = true;
    reg.reset();
    return finished.load();
  });
  while (!resetting)
    std::this_thread::yield();
  release.count_down();
  EXPECT_TRUE(remover.get()) << "the registration went away while its callback still ran";
  canceller.join();
}

} // namespace
} // namespace brivane
