#pragma once

#include "util/error.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brivane {

// Error texts a channel read reports; callers test them with the helpers below.
inline constexpr std::string_view kEOFText = "EOF";
inline constexpr std::string_view kTimeoutText = "i/o timeout";
inline bool IsEOF(const Error& e) {
  return e.message == kEOFText;
}
inline bool IsTimeout(const Error& e) {
  return e.message == kTimeoutText;
}

// One out-of-band request of a session channel ("pty-req", "shell", "exec", ...).
struct ChannelRequest {
  std::string Type;
  bool WantReply = false;
  std::string Payload;
  // Posts the answer back to the connection; sends nothing when no reply is wanted.
  // Safe from any thread; a second call does nothing.
  std::function<void(bool ok)> reply;

  void Reply(bool ok) const {
    if (reply) reply(ok);
  }
};

// The requests of one channel in arrival order. A session either takes them one
// by one with Next, which returns nothing once the channel is closed, or hands
// them all to Serve; not both.
class ChannelRequests {
public:
  using Handler = std::function<void(const ChannelRequest&)>;

  virtual ~ChannelRequests() = default;
  virtual std::optional<ChannelRequest> Next() = 0;

  // Passes every request to `handler` in arrival order (those already queued
  // first, on the calling thread; later ones on the thread that delivers them,
  // the connection's I/O thread for SSH), then calls `ended` once when the
  // stream ends. No thread sits waiting for requests this way, so `handler`
  // must answer at once and never block.
  virtual void Serve(Handler handler, std::function<void()> ended) = 0;
};

// The byte stream of one SSH session channel, safe to use from several threads.
// Session code never sees the SSH library: the connection's I/O thread serves
// these calls, and tests use an in-memory implementation.
class SessionChannel {
public:
  virtual ~SessionChannel() = default;

  // Blocks until at least one byte is available; Error kEOFText when the client
  // sent EOF or the channel closed.
  virtual Result<std::size_t> Read(std::span<char> buffer) = 0;

  // As Read, but gives up at the deadline with Error kTimeoutText; bytes that
  // arrive later stay for the next read.
  virtual Result<std::size_t> ReadUntil(std::span<char> buffer,
                                        std::chrono::steady_clock::time_point deadline) = 0;

  // Queues the bytes for the client as one piece; blocks while the channel's
  // outbound buffer is full (a client that stops reading slows only itself).
  virtual Result<std::size_t> Write(std::string_view data) = 0;

  // Writes to the client's standard error stream (extended data).
  virtual Result<std::size_t> WriteStderr(std::string_view data) = 0;

  // Sends EOF once the queued output has gone out.
  virtual Status CloseWrite() = 0;

  // Sends a channel request such as "exit-status" after the queued output.
  virtual Result<bool> SendRequest(std::string_view name, bool wantReply,
                                   std::string_view payload) = 0;

  // Flushes the queued output (with a deadline) and closes the channel. Later
  // reads fail with EOF and writes with an error. Idempotent.
  virtual Status Close() = 0;
};

} // namespace brivane
