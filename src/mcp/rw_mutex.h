#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace brivane::mcp {

// A read-write lock in which a waiting writer holds off new readers. The
// platform's shared mutex prefers readers, so a steady stream of sessions asking
// for the tool list could starve the refresh and the stop for ever.
class WriterPreferringMutex {
public:
  void lock() {
    std::unique_lock l(mu_);
    writersWaiting_++;
    cv_.wait(l, [&] { return !writer_ && readers_ == 0; });
    writersWaiting_--;
    writer_ = true;
  }
  void unlock() {
    std::lock_guard l(mu_);
    writer_ = false;
    cv_.notify_all();
  }
  void lock_shared() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !writer_ && writersWaiting_ == 0; });
    readers_++;
  }
  void unlock_shared() {
    std::lock_guard l(mu_);
    if (--readers_ == 0) cv_.notify_all();
  }

  // For tests: how many writers wait for the lock.
  std::size_t WaitingWriters() {
    std::lock_guard l(mu_);
    return writersWaiting_;
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t readers_ = 0;
  std::size_t writersWaiting_ = 0;
  bool writer_ = false;
};

} // namespace brivane::mcp
