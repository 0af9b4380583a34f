#include "mcp/rw_mutex.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

namespace brivane::mcp {
namespace {

using namespace std::chrono_literals;

// A refresh waiting for a running tool call must hold off new readers: with the
// platform's reader-preferring lock a steady stream of GetTools would starve it.
TEST(WriterPreferringMutexTest, WaitingWriterHoldsOffNewReaders) {
  WriterPreferringMutex mu;
  std::mutex orderMu;
  std::string order;
  auto note = [&](char c) {
    std::lock_guard l(orderMu);
    order += c;
  };

  std::shared_lock firstReader(mu);
  std::promise<void> writerQueued;
  auto writer = std::async(std::launch::async, [&] {
    writerQueued.set_value();
    std::unique_lock w(mu);
    note('W');
  });
  writerQueued.get_future().wait();
  // Until the writer is actually waiting inside lock(), a new reader could still
  // slip in legitimately; wait for that state rather than for a time.
  while (mu.WaitingWriters() == 0)
    std::this_thread::yield();
  auto lateReader = std::async(std::launch::async, [&] {
    std::shared_lock r(mu);
    note('R');
  });
  // The late reader cannot get in while the writer waits (a correct lock never
  // lets it, so this pause cannot fail a correct implementation).
  EXPECT_EQ(lateReader.wait_for(200ms), std::future_status::timeout);
  firstReader.unlock();
  writer.get();
  lateReader.get();
  EXPECT_EQ(order, "WR");
}

} // namespace
} // namespace brivane::mcp
