#pragma once

#include "util/cancellation.h"
#include "util/wait.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace brivane {

enum class QueueStatus { Ok, Closed, Timeout, Cancelled };

// A bounded queue between threads. Capacity 0 is a hand-over: Send returns only
// once a receiver has taken the value, and a send that gives up withdraws its
// value, so it is never delivered late. Close wakes every waiter; values already
// queued can still be received after Close. Receiving readiness (a value, or
// closed) can be awaited together with other sources through WaitAny.
template <class T> class Queue final : public Waitable {
public:
  using Clock = std::chrono::steady_clock;

  explicit Queue(std::size_t capacity) : capacity_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Blocks until there is room (or a receiver took the value); false when closed.
  bool Send(T value) {
    return SendUntil(std::move(value), Clock::time_point::max()) == QueueStatus::Ok;
  }

  QueueStatus SendUntil(T value, Clock::time_point deadline) {
    return send(std::move(value), deadline, nullptr);
  }

  // As SendUntil, and gives up with Cancelled when the token ends (its deadline
  // included). A token that has already ended sends nothing.
  QueueStatus SendUntil(T value, Clock::time_point deadline, const CancellationToken& token) {
    auto wake = wakeOnCancel(token);
    return send(std::move(value), deadline, &token);
  }

  // Never blocks: false when full or closed. With capacity 0 it succeeds only
  // when a receiver is already blocked in Receive (not one in WaitAny, which
  // might take another source instead).
  bool TrySend(T value) {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    std::size_t limit = capacity_ == 0 ? waitingReceivers_ : capacity_;
    if (items_.size() >= limit) return false;
    push(Slot{std::move(value)});
    return true;
  }

  // Blocks for a value; nothing once the queue is closed and empty.
  std::optional<T> Receive() {
    std::optional<T> out;
    ReceiveUntil(out, Clock::time_point::max());
    return out;
  }

  QueueStatus ReceiveUntil(std::optional<T>& out, Clock::time_point deadline) {
    return receive(out, deadline, nullptr);
  }

  // As ReceiveUntil, and gives up with Cancelled when the token ends.
  QueueStatus ReceiveUntil(std::optional<T>& out, Clock::time_point deadline,
                           const CancellationToken& token) {
    auto wake = wakeOnCancel(token);
    return receive(out, deadline, &token);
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
    for (Waker* w : wakers_)
      w->Wake();
  }

  bool IsClosed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  // A receive would not block: a value is there, or the queue is closed.
  bool Ready() const override {
    std::lock_guard lock(mu_);
    return closed_ || !items_.empty();
  }
  void AddWaker(Waker* waker) const override {
    std::lock_guard lock(mu_);
    wakers_.push_back(waker);
  }
  void RemoveWaker(Waker* waker) const override {
    std::lock_guard lock(mu_);
    std::erase(wakers_, waker);
  }

private:
  struct Slot {
    T value;
    bool* taken = nullptr; // set when a hand-over sender waits for this value
  };

  // The registration is made before the queue's lock is taken and dropped after
  // it is released: a token that is already cancelled runs the callback at once,
  // and removing it may wait for a callback that needs the queue's lock.
  CancellationToken::Registration wakeOnCancel(const CancellationToken& token) {
    return token.OnCancel([this] {
      std::lock_guard lock(mu_);
      sendCv_.notify_all();
      recvCv_.notify_all();
    });
  }

  template <class Pred>
  static bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Pred pred,
                      Clock::time_point deadline, const CancellationToken* token) {
    if (token) deadline = std::min(deadline, token->Deadline());
    auto done = [&] { return (token && token->IsCancelled()) || pred(); };
    if (deadline == Clock::time_point::max()) {
      cv.wait(lock, done);
      return true;
    }
    return cv.wait_until(lock, deadline, done);
  }

  void push(Slot slot) {
    items_.push_back(std::move(slot));
    recvCv_.notify_one();
    for (Waker* w : wakers_)
      w->Wake();
  }

  T takeFront() {
    Slot slot = std::move(items_.front());
    items_.pop_front();
    if (slot.taken) *slot.taken = true;
    sendCv_.notify_all();
    return std::move(slot.value);
  }

  QueueStatus send(T value, Clock::time_point deadline, const CancellationToken* token) {
    std::unique_lock lock(mu_);
    if (token && token->IsCancelled()) return QueueStatus::Cancelled;
    if (capacity_ == 0) return handOver(lock, std::move(value), deadline, token);
    auto room = [&] { return closed_ || items_.size() < capacity_; };
    bool ready = waitFor(lock, sendCv_, room, deadline, token);
    if (token && token->IsCancelled()) return QueueStatus::Cancelled;
    if (closed_) return QueueStatus::Closed;
    if (!ready) return QueueStatus::Timeout;
    push(Slot{std::move(value)});
    return QueueStatus::Ok;
  }

  QueueStatus receive(std::optional<T>& out, Clock::time_point deadline,
                      const CancellationToken* token) {
    std::unique_lock lock(mu_);
    waitingReceivers_++;
    bool ready = waitFor(
        lock, recvCv_, [&] { return closed_ || !items_.empty(); }, deadline, token);
    waitingReceivers_--;
    if (token && token->IsCancelled()) return QueueStatus::Cancelled;
    if (!items_.empty()) {
      out = takeFront();
      return QueueStatus::Ok;
    }
    return ready ? QueueStatus::Closed : QueueStatus::Timeout;
  }

  // Capacity 0: the value waits in the queue until a receiver takes it; if the
  // wait ends first the value is withdrawn.
  QueueStatus handOver(std::unique_lock<std::mutex>& lock, T value, Clock::time_point deadline,
                       const CancellationToken* token) {
    if (closed_) return QueueStatus::Closed;
    bool taken = false;
    push(Slot{std::move(value), &taken});
    waitFor(
        lock, sendCv_, [&] { return closed_ || taken; }, deadline, token);
    if (taken) return QueueStatus::Ok;
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->taken == &taken) {
        items_.erase(it);
        break;
      }
    }
    if (token && token->IsCancelled()) return QueueStatus::Cancelled;
    return closed_ ? QueueStatus::Closed : QueueStatus::Timeout;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable sendCv_, recvCv_;
  std::deque<Slot> items_;
  bool closed_ = false;
  std::size_t waitingReceivers_ = 0;
  mutable std::vector<Waker*> wakers_;
};

} // namespace brivane
