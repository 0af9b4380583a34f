/*
 * Passes bytes and requests between session threads and the connection's I/O thread under one
 * mutex, with a condition variable for each kind of waiter. Input enters through OfferInput and
 * leaves through Read. Output enters through Write, WriteStderr, CloseWrite, SendRequest and Close
 * as OutItems, and leaves through TakeOutput, with OutputSent releasing blocked writers. Requests
 * queue until Serve installs a handler, after which PushRequest calls the handler directly. Detach
 * marks the channel gone and wakes every waiter, and wake_ is always called with mu_ released.
 */
#include "ssh/channel.h"

#include <algorithm>
#include <cstring>

namespace brivane {
namespace {

constexpr std::string_view kClosedText = "channel closed";

} // namespace

SshChannel::SshChannel(std::function<void()> wake, Limits limits)
    : wake_(std::move(wake)), limits_(limits) {}

Result<std::size_t> SshChannel::Read(std::span<char> buffer) {
  return read(buffer, Clock::time_point::max());
}

Result<std::size_t> SshChannel::ReadUntil(std::span<char> buffer, Clock::time_point deadline) {
  return read(buffer, deadline);
}

Result<std::size_t> SshChannel::read(std::span<char> buffer, Clock::time_point deadline) {
  // An empty buffer returns 0 at once without waiting, even on a closed channel.
  if (buffer.empty()) return std::size_t{0};
  std::unique_lock lock(mu_);
  // The wait ends on buffered bytes, the client's EOF or detachment; bytes buffered before EOF are
  // still returned first.
  auto ready = [&] { return inStart_ < in_.size() || inputEnded_ || gone_; };
  if (deadline == Clock::time_point::max()) {
    readable_.wait(lock, ready);
  } else if (!readable_.wait_until(lock, deadline, ready)) {
    return Error{std::string(kTimeoutText)};
  }
  std::size_t avail = in_.size() - inStart_;
  // Nothing is buffered here only after EOF or detachment.
  if (avail == 0) return Error{std::string(kEOFText)};
  // Measured before taking bytes: OfferInput never holds more than the limit, so only a read from
  // a full buffer wakes the I/O thread.
  bool wasFull = in_.size() - inStart_ >= limits_.inbound;
  std::size_t n = std::min(avail, buffer.size());
  std::memcpy(buffer.data(), in_.data() + inStart_, n);
  inStart_ += n;
  // Reads advance inStart_ instead of erasing. The string is reset once drained, and compacted
  // once the consumed prefix grows past the inbound limit.
  if (inStart_ == in_.size()) {
    in_.clear();
    inStart_ = 0;
  } else if (inStart_ > limits_.inbound) {
    in_.erase(0, inStart_);
    inStart_ = 0;
  }
  lock.unlock();
  // Room again: the I/O thread hands over what libssh kept back.
  if (wasFull) wake_();
  return n;
}

Result<std::size_t> SshChannel::Write(std::string_view data) {
  return queueOutput(OutItem::Kind::Data, data);
}

Result<std::size_t> SshChannel::WriteStderr(std::string_view data) {
  return queueOutput(OutItem::Kind::Stderr, data);
}

Result<std::size_t> SshChannel::queueOutput(OutItem::Kind kind, std::string_view data) {
  // An empty write queues nothing and does not wake the I/O thread.
  if (data.empty()) return std::size_t{0};
  {
    std::unique_lock lock(mu_);
    // A write larger than the whole buffer waits for an empty buffer and then
    // goes in as one piece, so every call stays atomic.
    auto room = [&] {
      // outBytes_ == 0 admits an oversized write, and closing or detaching releases waiters so
      // that they return the closed error.
      return gone_ || writeClosed_ || outBytes_ == 0 || outBytes_ + data.size() <= limits_.outbound;
    };
    writable_.wait(lock, room);
    if (gone_ || writeClosed_) return Error{std::string(kClosedText)};
    // Consecutive writes of the same kind share one item, which keeps the order between data,
    // stderr and control items.
    if (!out_.empty() && out_.back().kind == kind) {
      out_.back().bytes.append(data);
    } else {
      out_.push_back(OutItem{kind, std::string(data), 0});
    }
    outBytes_ += data.size();
  }
  wake_();
  return data.size();
}

Status SshChannel::queueControl(OutItem item) {
  {
    std::lock_guard lock(mu_);
    if (gone_ || writeClosed_) return Error{std::string(kClosedText)};
    // After Eof, writing is closed, so every later write or control item fails.
    if (item.kind == OutItem::Kind::Eof) writeClosed_ = true;
    out_.push_back(std::move(item));
  }
  wake_();
  return {};
}

Status SshChannel::CloseWrite() {
  return queueControl(OutItem{OutItem::Kind::Eof, {}, 0});
}

Result<bool> SshChannel::SendRequest(std::string_view name, bool, std::string_view payload) {
  if (name != "exit-status" || payload.size() != 4) {
    return Error{"unsupported channel request: " + std::string(name)};
  }
  auto b = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(payload[i]));
  };
  // The payload is a big-endian uint32: bytes 00 00 01 02 give status 258.
  std::uint32_t status = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
  if (Status st = queueControl(OutItem{OutItem::Kind::ExitStatus, {}, status}); !st) {
    return st.error();
  }
  // The OpenSSH client never answers exit-status; report it as delivered.
  return true;
}

Status SshChannel::Close() {
  std::unique_lock lock(mu_);
  // A repeated Close, or one after detachment, queues nothing and only waits.
  if (!gone_ && !closeRequested_) {
    closeRequested_ = true;
    writeClosed_ = true;
    closeBy_ = Clock::now() + limits_.closeDeadline;
    out_.push_back(OutItem{OutItem::Kind::Close, {}, 0});
    // Writers blocked for room see writeClosed_ and return the closed error.
    writable_.notify_all();
    lock.unlock();
    wake_();
    lock.lock();
  }
  // The I/O thread enforces the deadline; the extra wait only guards against a
  // connection thread that is itself stuck in a blocking send.
  detached_.wait_until(lock, closeBy_ + std::chrono::seconds(5), [&] { return gone_; });
  return {};
}

std::optional<ChannelRequest> SshChannel::Next() {
  std::unique_lock lock(mu_);
  requestsReady_.wait(lock, [&] { return !requests_.empty() || gone_; });
  // An empty queue here means detachment, and nullopt ends the request stream.
  if (requests_.empty()) return std::nullopt;
  ChannelRequest r = std::move(requests_.front());
  requests_.pop_front();
  return r;
}

std::size_t SshChannel::OfferInput(std::string_view data) {
  std::lock_guard lock(mu_);
  // The caller sees no shortfall, so it keeps nothing back for a channel that is gone.
  if (gone_) return data.size(); // nobody will read it: drop
  std::size_t held = in_.size() - inStart_;
  // For example, an inbound limit of 65536 with 60000 bytes held leaves 5536 bytes of room, so an
  // 8000-byte offer takes 5536.
  std::size_t room = held >= limits_.inbound ? 0 : limits_.inbound - held;
  std::size_t n = std::min(room, data.size());
  if (n > 0) {
    in_.append(data.data(), n);
    readable_.notify_all();
  }
  return n;
}

std::size_t SshChannel::InboundRoom() const {
  std::lock_guard lock(mu_);
  std::size_t held = in_.size() - inStart_;
  return held >= limits_.inbound ? 0 : limits_.inbound - held;
}

void SshChannel::InputEnded() {
  std::lock_guard lock(mu_);
  inputEnded_ = true;
  readable_.notify_all();
}

void SshChannel::Serve(Handler handler, std::function<void()> ended) {
  // Holding deliverMu_ through the replay stops PushRequest from delivering a newer request ahead
  // of the queued ones.
  std::lock_guard deliver(deliverMu_);
  std::deque<ChannelRequest> queued;
  bool gone;
  {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
    ended_ = std::move(ended);
    queued.swap(requests_);
    gone = gone_;
  }
  for (const auto& r : queued)
    handler_(r);
  // If the channel detached before Serve, Detach found no handler, so the end is reported here.
  if (gone) reportEnd();
}

void SshChannel::reportEnd() {
  // endReported_ is only touched under deliverMu_, so ended runs at most once.
  if (endReported_) return;
  endReported_ = true;
  if (ended_) ended_();
}

bool SshChannel::PushRequest(ChannelRequest request) {
  std::lock_guard deliver(deliverMu_);
  {
    std::lock_guard lock(mu_);
    if (gone_) return false;
    if (!handler_) {
      if (requests_.size() >= limits_.pendingRequests) return false;
      requests_.push_back(std::move(request));
      requestsReady_.notify_one();
      return true;
    }
  }
  // The handler runs with mu_ released but deliverMu_ held, so it may call Read or Write while
  // deliveries stay one at a time.
  handler_(request);
  return true;
}

std::optional<SshChannel::Clock::time_point> SshChannel::TakeOutput(std::deque<OutItem>& out) {
  std::lock_guard lock(mu_);
  for (auto& item : out_) {
    // Only data and stderr items merge with the previous item in out; control items always stay
    // separate.
    bool data = item.kind == OutItem::Kind::Data || item.kind == OutItem::Kind::Stderr;
    if (data && !out.empty() && out.back().kind == item.kind) {
      out.back().bytes.append(item.bytes);
    } else {
      out.push_back(std::move(item));
    }
  }
  out_.clear();
  // The deadline is returned on every call after Close, so the I/O thread keeps it even when no
  // output was queued.
  if (closeRequested_) return closeBy_;
  return std::nullopt;
}

void SshChannel::OutputSent(std::size_t bytes) {
  std::lock_guard lock(mu_);
  // Clamped at zero, so a report arriving after Detach has reset the count cannot wrap around.
  outBytes_ -= std::min(bytes, outBytes_);
  writable_.notify_all();
}

void SshChannel::Detach() {
  std::unique_lock lock(mu_);
  gone_ = true;
  inputEnded_ = true;
  // Queued output is dropped, and writers woken below fail with the closed error.
  out_.clear();
  outBytes_ = 0;
  readable_.notify_all();
  writable_.notify_all();
  requestsReady_.notify_all();
  detached_.notify_all();
  lock.unlock();
  // Taken after mu_ is released, keeping the deliverMu_-before-mu_ order; without a handler yet,
  // Serve reports the end instead.
  std::lock_guard deliver(deliverMu_);
  if (handler_) reportEnd();
}

bool SshChannel::IsDetached() const {
  std::lock_guard lock(mu_);
  return gone_;
}

} // namespace brivane
