/*
 * Exercises a bounded Queue<int> whose capacity 0 turns Send into a hand-over: the offered value
 * is visible to receivers, but the sender stays blocked until one takes it. The tests cover
 * blocking, Try and deadline-based calls with their QueueStatus results, CancellationToken, Close,
 * and a many-thread stress run. Each blocking side runs on a std::async thread while the main
 * thread acts, and every wait that must end is bounded by kGuard.
 */
#include "util/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <random>
#include <thread>
#include <vector>

namespace brivane {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Guard for waits that must end; a slow shared machine still finishes far sooner.
constexpr auto kGuard = 30s;

// With capacity 0, Size counts the offered value, so the test can see the offer while checking
// that Send has not yet returned.
TEST(QueueTest, HandOverReturnsOnlyAfterTheReceiverTookIt) {
  Queue<int> q(0);
  std::atomic<bool> returned{false};
  auto sender = std::async(std::launch::async, [&] {
    bool ok = q.Send(7);
    returned = true;
    return ok;
  });
  // The offered value becomes visible to receivers; the sender still waits.
  auto until = Clock::now() + kGuard;
  // Spin until the sender has offered; the guard turns a Send that never offers into a failed
  // ASSERT instead of a hang.
  while (q.Size() == 0 && Clock::now() < until)
    std::this_thread::yield();
  ASSERT_EQ(q.Size(), 1u);
  EXPECT_FALSE(returned);
  EXPECT_EQ(q.Receive(), 7);
  EXPECT_TRUE(sender.get());
}

TEST(QueueTest, TimedOutHandOverIsWithdrawnAndNeverDeliveredLate) {
  Queue<int> q(0);
  // No receiver exists, so the 20ms deadline passes and the value must be gone afterwards: Size is
  // 0 and TryReceive finds nothing.
  EXPECT_EQ(q.SendUntil(1, Clock::now() + 20ms), QueueStatus::Timeout);
  EXPECT_EQ(q.Size(), 0u);
  EXPECT_EQ(q.TryReceive(), std::nullopt);

  // Racing deadlines on both sides: a value is received exactly when its
  // sender was told it was taken.
  std::mt19937 rng(42);
  // Each round draws waits of 0 to 1999 microseconds per side; the fixed seed 42 makes the same
  // sequence repeat on every run.
  for (int round = 0; round < 300; round++) {
    auto sendWait = std::chrono::microseconds(rng() % 2000);
    auto recvWait = std::chrono::microseconds(rng() % 2000);
    auto sender =
        std::async(std::launch::async, [&] { return q.SendUntil(round, Clock::now() + sendWait); });
    std::optional<int> got;
    QueueStatus r = q.ReceiveUntil(got, Clock::now() + recvWait);
    QueueStatus s = sender.get();
    // Ok on one side with Timeout on the other would mean a value lost or reported twice.
    ASSERT_EQ(s == QueueStatus::Ok, r == QueueStatus::Ok) << "round " << round;
    if (r == QueueStatus::Ok) {
      ASSERT_EQ(got, round);
    }
    // The queue is reused across rounds, so a leftover value would surface in a later round with
    // the wrong number.
    ASSERT_EQ(q.Size(), 0u) << "a withdrawn value stayed behind";
  }
}

TEST(QueueTest, TrySend) {
  Queue<int> one(1);
  EXPECT_TRUE(one.TrySend(1));
  EXPECT_FALSE(one.TrySend(2)) << "a post while full is dropped";
  EXPECT_EQ(one.Receive(), 1);
  EXPECT_EQ(one.TryReceive(), std::nullopt);
  EXPECT_TRUE(one.TrySend(3));
  EXPECT_EQ(one.TryReceive(), 3);

  // Capacity 0: only a receiver already waiting can take a post.
  Queue<int> zero(0);
  // No receiver is waiting yet, so the post fails at once instead of blocking.
  EXPECT_FALSE(zero.TrySend(1));
  auto receiver = std::async(std::launch::async, [&] { return zero.Receive(); });
  auto until = Clock::now() + kGuard;
  // Early tries fail until the receiver thread is actually blocked in Receive.
  while (!zero.TrySend(2) && Clock::now() < until)
    std::this_thread::yield();
  EXPECT_EQ(receiver.get(), 2);
  EXPECT_EQ(zero.Size(), 0u);

  // The queue has room again after TryReceive took 3, so this failure comes only from Close.
  one.Close();
  EXPECT_FALSE(one.TrySend(4));
}

TEST(QueueTest, CloseWakesBlockedSendersAndReceivers) {
  Queue<int> full(1);
  ASSERT_TRUE(full.TrySend(1));
  Queue<int> empty(1);
  Queue<int> handOver(0);
  // The latch only proves each thread began; a thread may not be blocked yet when Close runs, and
  // the expected results hold either way.
  std::latch started(3);
  auto sender = std::async(std::launch::async, [&] {
    started.count_down();
    return full.Send(2);
  });
  auto receiver = std::async(std::launch::async, [&] {
    started.count_down();
    return empty.Receive();
  });
  auto handOverSender = std::async(std::launch::async, [&] {
    started.count_down();
    return handOver.Send(3);
  });
  started.wait();
  full.Close();
  empty.Close();
  handOver.Close();
  // Bounded so that a sender Close never wakes fails the test instead of hanging it.
  ASSERT_EQ(sender.wait_for(kGuard), std::future_status::ready);
  EXPECT_FALSE(sender.get());
  EXPECT_EQ(receiver.get(), std::nullopt);
  EXPECT_FALSE(handOverSender.get());
  EXPECT_EQ(handOver.Size(), 0u);
  // What was queued before Close is still delivered, then the end.
  EXPECT_EQ(full.Receive(), 1);
  // After the drained item, a closed queue reports its end at once: nullopt here, Closed below
  // rather than waiting out the deadline.
  EXPECT_EQ(full.Receive(), std::nullopt);
  std::optional<int> out;
  EXPECT_EQ(full.ReceiveUntil(out, Clock::now() + kGuard), QueueStatus::Closed);
  EXPECT_EQ(full.SendUntil(5, Clock::now() + kGuard), QueueStatus::Closed);
}

TEST(QueueTest, Deadlines) {
  Queue<int> q(1);
  std::optional<int> out;
  EXPECT_EQ(q.ReceiveUntil(out, Clock::now() + 10ms), QueueStatus::Timeout);
  // A deadline already past ends the wait at once on an empty queue.
  EXPECT_EQ(q.ReceiveUntil(out, Clock::now() - 1s), QueueStatus::Timeout);
  ASSERT_EQ(q.SendUntil(1, Clock::now() - 1s), QueueStatus::Ok) << "room needs no waiting";
  EXPECT_EQ(q.SendUntil(2, Clock::now() + 10ms), QueueStatus::Timeout);
  // An item is present, so the past deadline does not matter.
  EXPECT_EQ(q.ReceiveUntil(out, Clock::now() - 1s), QueueStatus::Ok);
  EXPECT_EQ(out, 1);
}

TEST(QueueTest, WaitsEndWithTheToken) {
  Queue<int> q(0);
  CancellationToken token;
  std::optional<int> out;
  // Cancelled from another thread while waiting.
  std::thread canceller([&] { token.Cancel(); });
  EXPECT_EQ(q.ReceiveUntil(out, Clock::time_point::max(), token), QueueStatus::Cancelled);
  canceller.join();
  // Already cancelled: nothing is offered at all.
  EXPECT_EQ(q.SendUntil(1, Clock::time_point::max(), token), QueueStatus::Cancelled);
  EXPECT_EQ(q.Size(), 0u);

  // A hand-over given up because of the token is withdrawn.
  CancellationToken timed = CancellationToken().WithTimeout(20ms);
  EXPECT_EQ(q.SendUntil(2, Clock::time_point::max(), timed), QueueStatus::Cancelled);
  EXPECT_EQ(q.Size(), 0u);
  EXPECT_EQ(q.ReceiveUntil(out, Clock::time_point::max(), CancellationToken().WithTimeout(20ms)),
            QueueStatus::Cancelled);

  // A live token changes nothing.
  CancellationToken live;
  auto receiver = std::async(std::launch::async, [&] {
    std::optional<int> v;
    q.ReceiveUntil(v, Clock::now() + kGuard, live);
    return v;
  });
  EXPECT_EQ(q.SendUntil(3, Clock::now() + kGuard, live), QueueStatus::Ok);
  EXPECT_EQ(receiver.get(), 3);
}

TEST(QueueTest, ManyProducersAndConsumersLoseNothing) {
  for (std::size_t capacity : {0u, 1u, 4u}) {
    Queue<int> q(capacity);
    constexpr int kPerProducer = 2000;
    std::atomic<long> sum{0};
    std::atomic<int> count{0};
    std::vector<std::thread> consumers, producers;
    for (int c = 0; c < 3; c++) {
      consumers.emplace_back([&] {
        // Receive yields nullopt only once the queue is closed and drained, which ends each
        // consumer loop.
        while (auto v = q.Receive()) {
          sum += *v;
          count++;
        }
      });
    }
    for (int p = 0; p < 3; p++) {
      producers.emplace_back([&] {
        for (int i = 1; i <= kPerProducer; i++)
          ASSERT_TRUE(q.Send(i));
      });
    }
    for (auto& t : producers)
      t.join();
    // Closing only after every producer joined keeps each Send from failing on a closed queue.
    q.Close();
    for (auto& t : consumers)
      t.join();
    EXPECT_EQ(count, 3 * kPerProducer) << "capacity " << capacity;
    // Each producer sends 1 to 2000, whose sum is 2000*2001/2 = 2001000; three producers give
    // 6003000 and a count of 6000.
    EXPECT_EQ(sum, 3L * kPerProducer * (kPerProducer + 1) / 2) << "capacity " << capacity;
  }
}

} // namespace
} // namespace brivane
