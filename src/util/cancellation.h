#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace brivane {

// A cancellation token with an optional deadline, shared by copies. Cancel runs
// the registered callbacks at once (they wake blocked transfers); a deadline is
// observed by IsCancelled, Wait and by code that bounds its own waits with
// Deadline(), so no timer thread is needed. Children are cancelled with their
// parent and may carry an earlier deadline of their own.
class CancellationToken {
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

  // Runs cb once when Cancel is called (at once if already cancelled). The
  // returned registration removes the callback when destroyed. Callbacks run on
  // the cancelling thread and must not block.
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

private:
  struct State;
  explicit CancellationToken(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

} // namespace brivane
