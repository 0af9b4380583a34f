#include "util/cancellation.h"

#include <vector>

namespace brivane {

struct CancellationToken::Registration::State {};

struct CancellationToken::State : CancellationToken::Registration::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  Clock::time_point deadline = Clock::time_point::max();
  std::uint64_t nextId = 1;
  std::map<std::uint64_t, Callback> callbacks;
  Registration parentLink;             // removes our hook from the parent when we go

  ~State() { parentLink.Reset(); }

  void cancel() {
    std::map<std::uint64_t, Callback> cbs;
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = true;
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, cb] : cbs) cb();
  }
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

CancellationToken CancellationToken::Child() const { return WithDeadline(Clock::time_point::max()); }

CancellationToken CancellationToken::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

CancellationToken CancellationToken::WithDeadline(Clock::time_point deadline) const {
  auto child = std::make_shared<State>();
  child->deadline = std::min(deadline, Deadline());
  std::weak_ptr<State> weakChild = child;
  CancellationToken parent(state_);
  child->parentLink = parent.OnCancel([weakChild] {
    if (auto c = weakChild.lock()) c->cancel();
  });
  return CancellationToken(std::move(child));
}

void CancellationToken::Cancel() const { state_->cancel(); }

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

CancellationToken::Registration::~Registration() { Reset(); }

void CancellationToken::Registration::Reset() {
  if (auto base = state_.lock()) {
    auto* s = static_cast<CancellationToken::State*>(base.get());
    std::lock_guard lock(s->mu);
    s->callbacks.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

} // namespace brivane
