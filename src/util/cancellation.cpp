#include "util/cancellation.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace brivane {

struct CancellationToken::Registration::State {};

struct CancellationToken::State : CancellationToken::Registration::State {
  std::mutex mu;
  std::condition_variable cv; // the token was cancelled, or a callback finished
  bool cancelled = false;
  Clock::time_point deadline = Clock::time_point::max();
  std::uint64_t nextId = 1;
  std::map<std::uint64_t, Callback> callbacks;
  std::uint64_t runningId = 0; // the callback that Cancel is running now
  std::thread::id runner;      // the thread running it
  std::vector<Waker*> wakers;
  Registration parentLink; // removes our hook from the parent when we go

  ~State() { parentLink.Reset(); }

  void cancel() {
    std::unique_lock lock(mu);
    if (cancelled) return;
    cancelled = true;
    runner = std::this_thread::get_id();
    cv.notify_all();
    for (Waker* w : wakers)
      w->Wake();
    // One callback at a time, without the lock: a callback may register, remove
    // registrations or cancel other tokens.
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      runningId = it->first;
      {
        Callback cb = std::move(it->second);
        callbacks.erase(it);
        lock.unlock();
        cb();
        // cb and its captures go before the lock is taken again: dropping the
        // last reference to a child token reaches back into this state.
      }
      lock.lock();
      runningId = 0;
      cv.notify_all();
    }
  }

  void remove(std::uint64_t id) {
    std::unique_lock lock(mu);
    if (callbacks.erase(id) > 0) return;
    // Running on another thread: wait so that its captures stay valid until it
    // returns. On the cancelling thread itself the callback is removing its own
    // registration, and waiting would never end.
    if (runningId == id && runner != std::this_thread::get_id())
      cv.wait(lock, [&] { return runningId != id; });
  }
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

CancellationToken CancellationToken::Child() const {
  return WithDeadline(Clock::time_point::max());
}

CancellationToken CancellationToken::WithTimeout(Clock::duration timeout) const {
  auto now = Clock::now();
  // Saturate instead of overflowing for "practically never".
  if (timeout >= Clock::time_point::max() - now) return Child();
  return WithDeadline(now + timeout);
}

CancellationToken CancellationToken::WithDeadline(Clock::time_point deadline) const {
  auto child = std::make_shared<State>();
  child->deadline = std::min(deadline, Deadline());
  std::weak_ptr<State> weakChild = child;
  child->parentLink = OnCancel([weakChild] {
    if (auto c = weakChild.lock()) c->cancel();
  });
  return CancellationToken(std::move(child));
}

void CancellationToken::Cancel() const {
  state_->cancel();
}

bool CancellationToken::IsCancelled() const {
  std::lock_guard lock(state_->mu);
  return state_->cancelled || Clock::now() >= state_->deadline;
}

bool CancellationToken::DeadlineExceeded() const {
  std::lock_guard lock(state_->mu);
  return !state_->cancelled && Clock::now() >= state_->deadline;
}

CancellationToken::Clock::time_point CancellationToken::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool CancellationToken::WaitUntil(Clock::time_point until) const {
  std::unique_lock lock(state_->mu);
  Clock::time_point end = std::min(until, state_->deadline);
  auto done = [&] { return state_->cancelled; };
  if (end == Clock::time_point::max()) {
    state_->cv.wait(lock, done);
    return true;
  }
  if (state_->cv.wait_until(lock, end, done)) return true;
  return Clock::now() >= state_->deadline;
}

CancellationToken::Registration CancellationToken::OnCancel(Callback cb) const {
  Registration reg;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled) {
      reg.id_ = state_->nextId++;
      state_->callbacks.emplace(reg.id_, std::move(cb));
      reg.state_ = std::static_pointer_cast<Registration::State>(state_);
      return reg;
    }
  }
  cb();
  return reg;
}

void CancellationToken::AddWaker(Waker* waker) const {
  std::lock_guard lock(state_->mu);
  state_->wakers.push_back(waker);
  if (state_->cancelled) waker->Wake();
}

void CancellationToken::RemoveWaker(Waker* waker) const {
  std::lock_guard lock(state_->mu);
  std::erase(state_->wakers, waker);
}

CancellationToken::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(o.id_) {
  o.id_ = 0;
}

CancellationToken::Registration&
CancellationToken::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

CancellationToken::Registration::~Registration() {
  Reset();
}

void CancellationToken::Registration::Reset() {
  if (auto base = state_.lock()) static_cast<CancellationToken::State*>(base.get())->remove(id_);
  state_.reset();
  id_ = 0;
}

} // namespace brivane
