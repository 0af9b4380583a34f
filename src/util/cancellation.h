#pragma once

#include "util/wait.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace brivane {

// A cancellation token with an optional deadline, shared by copies. Cancel runs
// the registered callbacks at once (they wake blocked transfers). A deadline is
// observed by IsCancelled, WaitUntil, WaitAny and by code that bounds its own
// waits with Deadline(); no timer thread exists, so reaching the deadline does
// not run the callbacks. Children are cancelled with their parent and may carry
// an earlier deadline of their own.
class CancellationToken final : public Waitable {
public:
  using Clock = std::chrono::steady_clock;
  using Callback = std::function<void()>;

  // A fresh token that is never cancelled unless Cancel is called.
  CancellationToken();

  // A child: cancelled when this one is, and by itself at the earlier of the
  // parent's deadline and now + timeout (when given).
  CancellationToken Child() const;
  CancellationToken WithTimeout(Clock::duration timeout) const;
  CancellationToken WithDeadline(Clock::time_point deadline) const;

  void Cancel() const;
  bool IsCancelled() const;
  // True when the deadline, not Cancel, ended the token.
  bool DeadlineExceeded() const;
  Clock::time_point Deadline() const;

  // Waits until the token is cancelled or its deadline passes (true), or until
  // `until` passes first (false).
  bool WaitUntil(Clock::time_point until) const;
  bool WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }
  void Wait() const { WaitUntil(Clock::time_point::max()); }

  // Runs cb once when Cancel is called (at once, on this thread, if already
  // cancelled). Destroying the returned registration removes the callback; if
  // the callback is running on another thread at that moment, the destructor
  // waits for it to finish, so whatever it captured may be freed afterwards. A
  // callback may destroy its own registration, register or cancel other tokens;
  // it runs on the cancelling thread and must not block.
  class Registration {
  public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    void Reset();

  private:
    friend class CancellationToken;
    struct State;
    std::weak_ptr<State> state_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnCancel(Callback cb) const;

  bool Ready() const override { return IsCancelled(); }
  Clock::time_point ReadyAt() const override { return Deadline(); }
  void AddWaker(Waker* waker) const override;
  void RemoveWaker(Waker* waker) const override;

private:
  struct State;
  explicit CancellationToken(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

} // namespace brivane
