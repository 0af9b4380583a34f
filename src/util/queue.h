#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace brivane {

enum class QueueStatus { Ok, Closed, Timeout };

// A bounded queue between threads. Capacity 0 is a hand-over: Send returns only
// once a receiver has taken the value. Close wakes every waiter; values already
// queued can still be received after Close.
template <class T> class Queue {
public:
  using Clock = std::chrono::steady_clock;

  explicit Queue(std::size_t capacity) : capacity_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Blocks until there is room (or a receiver took the value); false when closed.
  bool Send(T value) { return SendUntil(std::move(value), Clock::time_point::max()) == QueueStatus::Ok; }

  QueueStatus SendUntil(T value, Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    if (capacity_ == 0) return handOver(lock, std::move(value), deadline);
    auto room = [&] { return closed_ || items_.size() < capacity_; };
    if (!waitFor(lock, sendCv_, room, deadline)) return QueueStatus::Timeout;
    if (closed_) return QueueStatus::Closed;
    items_.push_back(Slot{std::move(value)});
    recvCv_.notify_one();
    return QueueStatus::Ok;
  }

  // Never blocks: false when full or closed. With capacity 0 it succeeds only
  // when a receiver is already waiting.
  bool TrySend(T value) {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    std::size_t limit = capacity_ == 0 ? waitingReceivers_ : capacity_;
    if (items_.size() >= limit) return false;
    items_.push_back(Slot{std::move(value)});
    recvCv_.notify_one();
    return true;
  }

  // Blocks for a value; nothing once the queue is closed and empty.
  std::optional<T> Receive() {
    std::optional<T> out;
    ReceiveUntil(out, Clock::time_point::max());
    return out;
  }

  QueueStatus ReceiveUntil(std::optional<T>& out, Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    waitingReceivers_++;
    sendCv_.notify_all(); // a hand-over sender may be waiting for a receiver
    bool ready = waitFor(lock, recvCv_, [&] { return closed_ || !items_.empty(); }, deadline);
    waitingReceivers_--;
    if (!items_.empty()) {
      out = takeFront();
      return QueueStatus::Ok;
    }
    return ready ? QueueStatus::Closed : QueueStatus::Timeout;
  }

  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    return takeFront();
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    sendCv_.notify_all();
    recvCv_.notify_all();
  }

  bool IsClosed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

private:
  template <class Pred>
  static bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Pred pred,
                      Clock::time_point deadline) {
    if (deadline == Clock::time_point::max()) {
      cv.wait(lock, pred);
      return true;
    }
    return cv.wait_until(lock, deadline, pred);
  }

  T takeFront() {
    Slot slot = std::move(items_.front());
    items_.pop_front();
    if (slot.taken) *slot.taken = true;
    sendCv_.notify_all();
    return std::move(slot.value);
  }

  // Capacity 0: the value waits in the queue until a receiver takes it; if the
  // wait ends first the value is withdrawn, so it is never delivered late.
  QueueStatus handOver(std::unique_lock<std::mutex>& lock, T value, Clock::time_point deadline) {
    if (closed_) return QueueStatus::Closed;
    bool taken = false;
    items_.push_back(Slot{std::move(value), &taken});
    recvCv_.notify_one();
    bool done = waitFor(lock, sendCv_, [&] { return closed_ || taken; }, deadline);
    if (taken) return QueueStatus::Ok;
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->taken == &taken) {
        items_.erase(it);
        break;
      }
    }
    return done ? QueueStatus::Closed : QueueStatus::Timeout;
  }

  struct Slot {
    T value;
    bool* taken = nullptr; // set when a hand-over sender waits for this value
  };

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable sendCv_, recvCv_;
  std::deque<Slot> items_;
  bool closed_ = false;
  std::size_t waitingReceivers_ = 0;
};

} // namespace brivane
