#pragma once

#include "ssh/session_channel.h"

#include <mutex>
#include <string>
#include <string_view>

namespace brivane {

// Removes CSI sequences (ESC "[", parameters, a final letter) from text. A
// sequence split between two calls leaves its second half in place; an ESC
// not followed by "[" is kept. Malformed bytes become U+FFFD.
std::string removeANSISequences(std::string_view text);

// Stands for the session channel during one chat turn: every operation goes
// to the channel, and the text written is kept without escape sequences so
// the turn can be recorded in the conversation history.
class ResponseCapture : public SessionChannel {
public:
  explicit ResponseCapture(SessionChannel& originalChannel) : originalChannel_(originalChannel) {}

  Result<std::size_t> Read(std::span<char> buffer) override;
  Result<std::size_t> ReadUntil(std::span<char> buffer,
                                std::chrono::steady_clock::time_point deadline) override;
  Result<std::size_t> Write(std::string_view data) override;
  Result<std::size_t> WriteStderr(std::string_view data) override;
  Status CloseWrite() override;
  Result<bool> SendRequest(std::string_view name, bool wantReply,
                           std::string_view payload) override;
  Status Close() override;

  // The text written so far, without escape sequences.
  std::string Content() const;

private:
  SessionChannel& originalChannel_;
  mutable std::mutex mu_; // the turn and its stream-receiving thread may both write
  std::string content_;
};

} // namespace brivane
