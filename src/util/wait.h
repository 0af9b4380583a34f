#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <vector>

namespace brivane {

// Wakes the one thread that waits for the first of several events. A Wake that
// comes before the wait is kept, so a change between "check the sources" and
// "wait" is never lost.
class Waker {
public:
  using Clock = std::chrono::steady_clock;

  void Wake();
  // True once woken (and consumes the wake-up), false when the deadline passes.
  bool WaitUntil(Clock::time_point deadline);

private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

// Something WaitAny can watch: queues, cancellation tokens, events. A source
// wakes its registered Wakers, under its own lock, whenever it may have become
// ready.
class Waitable {
public:
  using Clock = std::chrono::steady_clock;

  // True when the awaited thing has happened (a receive would not block, a token
  // is cancelled, an event is set).
  virtual bool Ready() const = 0;
  // When the source becomes ready by itself (a token's deadline), if ever.
  virtual Clock::time_point ReadyAt() const { return Clock::time_point::max(); }
  virtual void AddWaker(Waker* waker) const = 0;
  virtual void RemoveWaker(Waker* waker) const = 0;

protected:
  Waitable() = default;
  Waitable(const Waitable&) = default;
  Waitable& operator=(const Waitable&) = default;
  ~Waitable() = default;
};

// Waits for the first of several sources to become ready and returns its index;
// when several are ready, the earliest in the list wins, so callers list them by
// priority. Returns -1 when the deadline passes first. It only reports: the
// caller then takes the value (TryReceive), which another consumer may have
// taken meanwhile.
int WaitAny(std::initializer_list<const Waitable*> sources,
            Waitable::Clock::time_point deadline = Waitable::Clock::time_point::max());

// A one-shot signal: once Set it stays set and every waiter wakes ("the reader
// is done", "the session ended").
class Event final : public Waitable {
public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  bool IsSet() const;
  void Wait() const;
  // True when set, false when the deadline passed first.
  bool WaitUntil(Clock::time_point deadline) const;

  bool Ready() const override { return IsSet(); }
  void AddWaker(Waker* waker) const override;
  void RemoveWaker(Waker* waker) const override;

private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
  mutable std::vector<Waker*> wakers_;
};

} // namespace brivane
