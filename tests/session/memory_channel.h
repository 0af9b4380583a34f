#pragma once
// An in-memory session channel: tests feed the client's bytes as separate
// reads and see every write the session makes, each as its own piece.

#include "ssh/session_channel.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace brivane::testing {

class MemoryChannel : public SessionChannel {
public:
  using Clock = std::chrono::steady_clock;

  // Bytes the client sends; each call is delivered by a read of its own.
  void Feed(std::string bytes) {
    std::lock_guard lock(mu_);
    inbound_.push_back(std::move(bytes));
    cv_.notify_all();
  }
  // The client's EOF: reads fail once the fed bytes are taken.
  void CloseInput() {
    std::lock_guard lock(mu_);
    inputClosed_ = true;
    cv_.notify_all();
  }

  Result<std::size_t> Read(std::span<char> buffer) override {
    return ReadUntil(buffer, Clock::time_point::max());
  }

  Result<std::size_t> ReadUntil(std::span<char> buffer, Clock::time_point deadline) override {
    std::unique_lock lock(mu_);
    auto ready = [&] { return !inbound_.empty() || inputClosed_ || closed_; };
    if (deadline == Clock::time_point::max()) {
      cv_.wait(lock, ready);
    } else if (!cv_.wait_until(lock, deadline, ready)) {
      return Error{std::string(kTimeoutText)};
    }
    if (closed_ || inbound_.empty()) return Error{std::string(kEOFText)};
    std::string& front = inbound_.front();
    std::size_t n = std::min(buffer.size(), front.size());
    std::copy_n(front.begin(), n, buffer.begin());
    front.erase(0, n);
    if (front.empty()) inbound_.pop_front();
    reads_++;
    cv_.notify_all();
    return n;
  }

  Result<std::size_t> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (closed_) return Error{"channel closed"};
    writes_.emplace_back(data);
    output_.append(data);
    cv_.notify_all();
    return data.size();
  }

  Result<std::size_t> WriteStderr(std::string_view data) override {
    std::lock_guard lock(mu_);
    stderr_.append(data);
    return data.size();
  }

  Status CloseWrite() override { return {}; }

  Result<bool> SendRequest(std::string_view name, bool, std::string_view payload) override {
    std::lock_guard lock(mu_);
    requests_.push_back(std::string(name) + ":" + std::string(payload));
    return true;
  }

  Status Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }

  std::string Output() const {
    std::lock_guard lock(mu_);
    return output_;
  }
  std::vector<std::string> Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Forgets what was written so far.
  void ClearOutput() {
    std::lock_guard lock(mu_);
    output_.clear();
    writes_.clear();
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Waits until the output contains text (true) or the guard timeout passes.
  bool WaitForOutput(std::string_view text,
                     std::chrono::milliseconds guard = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, guard, [&] { return output_.find(text) != std::string::npos; });
  }
  // Waits until every fed byte has been taken by a read.
  bool WaitInputDrained(std::chrono::milliseconds guard = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, guard, [&] { return inbound_.empty(); });
  }
  std::size_t PendingInput() const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& s : inbound_)
      n += s.size();
    return n;
  }

private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> inbound_;
  bool inputClosed_ = false;
  bool closed_ = false;
  std::size_t reads_ = 0;
  std::vector<std::string> writes_;
  std::string output_;
  std::string stderr_;
  std::vector<std::string> requests_;
};

} // namespace brivane::testing
