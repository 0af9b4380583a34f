#pragma once

#include "session/chat_assistant.h"
#include "ssh/session_channel.h"

#include <chrono>
#include <string>
#include <string_view>

namespace brivane {

// How long a session without a terminal waits for piped input before it turns
// interactive.
inline constexpr std::chrono::seconds kStdinProbeWait{2};
// One read of piped input; a shorter read ends the input.
inline constexpr std::size_t kStdinReadSize = 8192;

// Reads piped input for at most `wait`. Reads carry the deadline, so bytes that
// arrive later stay in the channel for the input loop and no reader is left
// behind. Empty when nothing came in time.
std::string tryReadStdinInput(SessionChannel& channel,
                              std::chrono::steady_clock::duration wait = kStdinProbeWait);

// Text unless empty, more than 5 % control bytes (tab, line feed and carriage
// return excepted), or beginning with a PNG, JPEG, ZIP, PDF or three-zero-byte
// signature.
bool isTextContent(std::string_view content);

// The one-shot uses. Each asks a new assistant once with the configured default
// model, lets the answer stream to the channel, and sends the exit status: 0
// when the answer completed, 1 when the input was refused or the request
// failed or was cut off. Returns that status. The caller closes the channel.
int handleExecCommand(SessionChannel& channel, const std::string& userName,
                      const std::string& command, const AssistantFactory& newAssistant);
int handleStdinCommand(SessionChannel& channel, const std::string& userName,
                       const std::string& content, const AssistantFactory& newAssistant);

// Sends the "exit-status" channel request (a big-endian 32-bit status).
void sendExitStatus(SessionChannel& channel, std::uint32_t status);

} // namespace brivane
