#pragma once

#include "ssh/session_channel.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace brivane {

// The thread-safe half of an SSH session channel: session threads call the
// SessionChannel and ChannelRequests operations, the connection's I/O thread
// feeds input and requests in and takes output out. The I/O thread is the only
// code that touches libssh; it never calls libssh while holding this object's
// lock, because libssh runs callbacks nested inside its calls.
class SshChannel final : public SessionChannel, public ChannelRequests {
public:
  using Clock = std::chrono::steady_clock;

  // A piece of output in the order the session queued it.
  struct OutItem {
    enum class Kind { Data, Stderr, Eof, ExitStatus, Close };
    Kind kind = Kind::Data;
    std::string bytes;       // Data, Stderr
    std::uint32_t value = 0; // ExitStatus
  };

  struct Limits {
    std::size_t inbound = 64 * 1024;
    std::size_t outbound = 256 * 1024;
    std::size_t pendingRequests = 64;
    // How long Close waits for output a stalled client does not take.
    Clock::duration closeDeadline = std::chrono::seconds(10);
  };

  // wake: tells the I/O thread that there is work (output, a reply, a close).
  SshChannel(std::function<void()> wake, Limits limits);
  SshChannel(const SshChannel&) = delete;
  SshChannel& operator=(const SshChannel&) = delete;

  // SessionChannel
  Result<std::size_t> Read(std::span<char> buffer) override;
  Result<std::size_t> ReadUntil(std::span<char> buffer, Clock::time_point deadline) override;
  Result<std::size_t> Write(std::string_view data) override;
  Result<std::size_t> WriteStderr(std::string_view data) override;
  Status CloseWrite() override;
  Result<bool> SendRequest(std::string_view name, bool wantReply,
                           std::string_view payload) override;
  Status Close() override;

  // ChannelRequests
  std::optional<ChannelRequest> Next() override;
  void Serve(Handler handler, std::function<void()> ended) override;

  // ---- I/O thread side ----

  // Takes as many bytes as the inbound buffer has room for; returns the count.
  std::size_t OfferInput(std::string_view data);
  std::size_t InboundRoom() const;
  // The client's EOF: reads fail with EOF once the buffer is empty.
  void InputEnded();
  // Queues a request for the session; false when too many are pending.
  bool PushRequest(ChannelRequest request);
  // Moves the queued output into `out` (appending, consecutive data merged).
  // Returns the deadline by which a requested close must happen, if any.
  std::optional<Clock::time_point> TakeOutput(std::deque<OutItem>& out);
  // Output handed to libssh: frees room for blocked writers.
  void OutputSent(std::size_t bytes);
  // The channel is gone (closed by either side or the connection ended): reads
  // fail with EOF, writes with an error, the request stream ends, Close returns.
  void Detach();
  bool IsDetached() const;

private:
  Result<std::size_t> read(std::span<char> buffer, Clock::time_point deadline);
  Result<std::size_t> queueOutput(OutItem::Kind kind, std::string_view data);
  Status queueControl(OutItem item);

  const std::function<void()> wake_;
  const Limits limits_;

  mutable std::mutex mu_;
  std::condition_variable readable_, writable_, requestsReady_, detached_;
  std::string in_;
  std::size_t inStart_ = 0;
  bool inputEnded_ = false;
  std::deque<OutItem> out_;
  std::size_t outBytes_ = 0; // queued here plus taken but not yet sent
  bool writeClosed_ = false; // CloseWrite or Close called
  bool closeRequested_ = false;
  Clock::time_point closeBy_{};
  bool gone_ = false;
  std::deque<ChannelRequest> requests_;

  // Serve's handler. deliverMu_ is taken before mu_ and keeps deliveries in
  // order and one at a time; the handler runs with mu_ released.
  std::mutex deliverMu_;
  Handler handler_;
  std::function<void()> ended_;
  bool endReported_ = false;
  void reportEnd();
};

} // namespace brivane
