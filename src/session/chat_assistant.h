#pragma once

#include "ssh/session_channel.h"
#include "util/error.h"
#include "util/queue.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brivane {

// What the session needs of the chat client and the model catalogue. The
// session code talks to the chat client only through this seam, which keeps
// src/session free of the HTTP machinery and lets tests drive the input loop,
// the commands and the one-shot flows with a scripted assistant. The program
// binds it to the per-session Assistant of src/ai.
class ChatAssistant {
public:
  virtual ~ChatAssistant() = default;

  virtual std::string GetCurrentModel() const = 0;
  virtual void SetModel(const std::string& name) = 0;
  // Starts the model's conversation context afresh; the model stays.
  virtual void ClearContext() = 0;

  // One chat turn; its output goes to channel. A value offered on interrupt,
  // or the queue being closed, cancels the turn. Returns true when the answer
  // completed, false when the turn failed or was interrupted (one-shot
  // requests report that as their exit status).
  virtual bool ProcessMessageWithFullOptions(const std::string& message, SessionChannel& channel,
                                             std::shared_ptr<Queue<bool>> interrupt,
                                             bool interactive) = 0;

  bool ProcessMessage(const std::string& message, SessionChannel& channel,
                      std::shared_ptr<Queue<bool>> interrupt) {
    return ProcessMessageWithFullOptions(message, channel, std::move(interrupt), true);
  }

  // The identifiers of the service's models (cached by the catalogue), for
  // the /model command.
  virtual Result<std::vector<std::string>> GetAvailableModels() = 0;
};

// Makes the chat client of one session or one-shot request (NewAssistant).
using AssistantFactory = std::function<std::unique_ptr<ChatAssistant>(const std::string& userName)>;

} // namespace brivane
