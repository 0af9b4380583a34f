#pragma once
// An in-memory session channel for tests of session code: scripted input (also
// input that arrives later), a read error, captured output, and the channel's
// close, all observable without a network.

#include "ssh/session_channel.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace brivane::testing {

class MemoryChannel : public SessionChannel {
public:
  using Clock = std::chrono::steady_clock;

  // Input --------------------------------------------------------------------
  // Each Feed is one read's worth at most: a Read never joins two feeds, so a
  // test decides where reads end.
  void Feed(std::string bytes) {
    std::lock_guard lock(mu_);
    input_.push_back(Input{std::move(bytes), std::nullopt});
    cv_.notify_all();
  }
  // The next Read (after the bytes fed before) fails with this error.
  void FeedError(Error e) {
    std::lock_guard lock(mu_);
    input_.push_back(Input{{}, std::move(e)});
    cv_.notify_all();
  }
  // End of input: once what was fed is read, reads fail with EOF.
  void CloseInput() {
    std::lock_guard lock(mu_);
    inputClosed_ = true;
    cv_.notify_all();
  }

  // Output -------------------------------------------------------------------
  std::string Output() const {
    std::lock_guard lock(mu_);
    return output_;
  }
  std::string Stderr() const {
    std::lock_guard lock(mu_);
    return stderr_;
  }
  // Every Write call as it was made, so tests can check what went out as one piece.
  std::vector<std::string> Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  // Output from `from` on, and moves the mark: for checking one step at a time.
  std::string TakeOutput() {
    std::lock_guard lock(mu_);
    std::string out = output_.substr(taken_);
    taken_ = output_.size();
    return out;
  }
  // Waits until the output contains text (searching from byte `from`); false at
  // the guard timeout.
  bool WaitForOutput(const std::string& text,
                     std::chrono::milliseconds guard = std::chrono::seconds(20),
                     std::size_t from = 0) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, guard, [&] {
      return output_.size() >= from && output_.find(text, from) != std::string::npos;
    });
  }
  // When a Write call last appended text, for latency measurements.
  Clock::time_point LastWriteTime() const {
    std::lock_guard lock(mu_);
    return lastWrite_;
  }

  // Makes every later Write fail (a client that went away).
  void FailWrites() {
    std::lock_guard lock(mu_);
    failWrites_ = true;
  }

  // State --------------------------------------------------------------------
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  bool WaitClosed(std::chrono::milliseconds guard = std::chrono::seconds(20)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, guard, [&] { return closed_; });
  }
  bool WriteClosed() const {
    std::lock_guard lock(mu_);
    return writeClosed_;
  }
  struct SentRequest {
    std::string name;
    bool wantReply;
    std::string payload;
  };
  std::vector<SentRequest> SentRequests() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

  // SessionChannel -------------------------------------------------------------
  Result<std::size_t> Read(std::span<char> buffer) override {
    return ReadUntil(buffer, Clock::time_point::max());
  }

  Result<std::size_t> ReadUntil(std::span<char> buffer, Clock::time_point deadline) override {
    std::unique_lock lock(mu_);
    auto ready = [&] { return !input_.empty() || inputClosed_ || closed_; };
    if (deadline == Clock::time_point::max()) {
      cv_.wait(lock, ready);
    } else if (!cv_.wait_until(lock, deadline, ready)) {
      return Error{std::string(kTimeoutText)};
    }
    if (closed_ || input_.empty()) return Error{std::string(kEOFText)};
    Input& in = input_.front();
    if (in.error) {
      Error e = *in.error;
      input_.pop_front();
      return e;
    }
    std::size_t n = std::min(buffer.size(), in.bytes.size());
    std::copy_n(in.bytes.data(), n, buffer.data());
    in.bytes.erase(0, n);
    if (in.bytes.empty()) input_.pop_front();
    return n;
  }

  Result<std::size_t> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (closed_ || failWrites_) return Error{"channel closed"};
    output_.append(data);
    writes_.emplace_back(data);
    lastWrite_ = Clock::now();
    cv_.notify_all();
    return data.size();
  }

  Result<std::size_t> WriteStderr(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (closed_ || failWrites_) return Error{"channel closed"};
    stderr_.append(data);
    cv_.notify_all();
    return data.size();
  }

  Status CloseWrite() override {
    std::lock_guard lock(mu_);
    writeClosed_ = true;
    cv_.notify_all();
    return {};
  }

  Result<bool> SendRequest(std::string_view name, bool wantReply,
                           std::string_view payload) override {
    std::lock_guard lock(mu_);
    if (closed_) return Error{"channel closed"};
    sent_.push_back(SentRequest{std::string(name), wantReply, std::string(payload)});
    return true;
  }

  Status Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }

private:
  struct Input {
    std::string bytes;
    std::optional<Error> error;
  };

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Input> input_;
  bool inputClosed_ = false;
  std::string output_, stderr_;
  std::vector<std::string> writes_;
  std::size_t taken_ = 0;
  Clock::time_point lastWrite_{};
  bool failWrites_ = false;
  bool closed_ = false;
  bool writeClosed_ = false;
  std::vector<SentRequest> sent_;
};

// The request stream of a channel: tests push requests and see the replies.
class MemoryRequests : public ChannelRequests {
public:
  // Queues a request; its Reply is recorded in Replies() in call order.
  void Push(std::string type, bool wantReply, std::string payload = {}) {
    std::unique_lock lock(mu_);
    std::size_t index = pushed_++;
    ChannelRequest r;
    r.Type = std::move(type);
    r.WantReply = wantReply;
    r.Payload = std::move(payload);
    r.reply = [this, index, done = std::make_shared<bool>(false)](bool ok) {
      std::lock_guard l(mu_);
      if (*done) return;
      *done = true;
      replies_.push_back(Reply{index, ok});
      cv_.notify_all();
    };
    if (handler_) {
      // Delivered on the pushing thread, as the I/O thread does for SSH.
      lock.unlock();
      std::lock_guard deliver(deliverMu_);
      handler_(r);
      return;
    }
    pending_.push_back(std::move(r));
    cv_.notify_all();
  }
  // No more requests: Next returns nothing once the queued ones are taken.
  void Close() {
    std::unique_lock lock(mu_);
    closed_ = true;
    cv_.notify_all();
    bool serving = static_cast<bool>(handler_);
    lock.unlock();
    if (serving) {
      std::lock_guard deliver(deliverMu_);
      if (ended_) std::exchange(ended_, nullptr)();
    }
  }

  void Serve(Handler handler, std::function<void()> ended) override {
    std::lock_guard deliver(deliverMu_);
    std::deque<ChannelRequest> queued;
    bool closed;
    {
      std::lock_guard lock(mu_);
      handler_ = std::move(handler);
      ended_ = std::move(ended);
      queued.swap(pending_);
      closed = closed_;
    }
    for (const auto& r : queued)
      handler_(r);
    if (closed && ended_) std::exchange(ended_, nullptr)();
  }

  std::optional<ChannelRequest> Next() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !pending_.empty() || closed_; });
    if (pending_.empty()) return std::nullopt;
    ChannelRequest r = std::move(pending_.front());
    pending_.pop_front();
    return r;
  }

  struct Reply {
    std::size_t index; // position of the request in Push order
    bool ok;
  };
  std::vector<Reply> Replies() const {
    std::lock_guard lock(mu_);
    return replies_;
  }
  bool WaitForReplies(std::size_t n,
                      std::chrono::milliseconds guard = std::chrono::seconds(20)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, guard, [&] { return replies_.size() >= n; });
  }

private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<ChannelRequest> pending_;
  std::vector<Reply> replies_;
  std::size_t pushed_ = 0;
  bool closed_ = false;
  std::mutex deliverMu_; // taken before mu_; one delivery at a time, in order
  Handler handler_;
  std::function<void()> ended_;
};

} // namespace brivane::testing
