/*
 * A Waker is a flag under a mutex and condition variable, set by Wake and consumed by WaitUntil.
 * WaitAny registers one stack Waker with every source, scans the sources in order, and sleeps
 * until a wake or the earliest ReadyAt. It removes that Waker from each source before the Waker
 * goes out of scope. Event wakes its direct waiters and its registered Wakers when set.
 */
#include "util/wait.h"

#include <vector>

namespace brivane {

void Waker::Wake() {
  std::lock_guard lock(mu_);
  woken_ = true;
  cv_.notify_one();
}

bool Waker::WaitUntil(Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  if (deadline == Clock::time_point::max()) {
    cv_.wait(lock, [&] { return woken_; });
  } else if (!cv_.wait_until(lock, deadline, [&] { return woken_; })) {
    return false;
  }
  // Clearing the flag consumes this wake, so the next wait blocks until a new Wake.
  woken_ = false;
  return true;
}

int WaitAny(std::initializer_list<const Waitable*> sources, Waitable::Clock::time_point deadline) {
  Waker waker;
  // Registered before the first look, so nothing that happens after it is missed.
  for (const Waitable* s : sources)
    s->AddWaker(&waker);
  int found = -1;
  for (;;) {
    int i = 0;
    auto until = deadline;
    for (const Waitable* s : sources) {
      if (s->Ready()) {
        found = i;
        break;
      }
      until = std::min(until, s->ReadyAt());
      i++;
    }
    // The deadline is checked only after a full scan, so a source that is ready at the deadline is
    // still reported.
    if (found >= 0 || Waitable::Clock::now() >= deadline) break;
    waker.WaitUntil(until);
  }
  for (const Waitable* s : sources)
    s->RemoveWaker(&waker);
  return found;
}

void Event::Set() {
  std::lock_guard lock(mu_);
  if (set_) return;
  set_ = true;
  cv_.notify_all();
  for (Waker* w : wakers_)
    w->Wake();
}

bool Event::IsSet() const {
  std::lock_guard lock(mu_);
  return set_;
}

void Event::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return set_; });
}

bool Event::WaitUntil(Clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  if (deadline == Clock::time_point::max()) {
    cv_.wait(lock, [&] { return set_; });
    return true;
  }
  return cv_.wait_until(lock, deadline, [&] { return set_; });
}

void Event::AddWaker(Waker* waker) const {
  std::lock_guard lock(mu_);
  wakers_.push_back(waker);
  // An event that is already set wakes the new Waker at once, so WaitAny's first wait returns
  // immediately.
  if (set_) waker->Wake();
}

void Event::RemoveWaker(Waker* waker) const {
  std::lock_guard lock(mu_);
  std::erase(wakers_, waker);
}

} // namespace brivane
