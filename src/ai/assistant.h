#pragma once

#include "ai/client.h"

#include <string>

namespace brivane {

// The chat client as a session holds it; every operation forwards to the client.
class Assistant {
public:
  explicit Assistant(const std::string& username) : client_(username), username_(username) {}

  void SetModel(std::string name) { client_.SetModel(std::move(name)); }
  const std::string& GetCurrentModel() const { return client_.GetCurrentModel(); }
  void ClearContext() { client_.ClearContext(); }

  // True when the answer came to its normal end (see OpenAIClient).
  bool ProcessMessage(const std::string& message, SessionChannel& channel,
                      Queue<bool>& interruptCh) {
    return client_.ProcessMessage(message, channel, interruptCh);
  }
  bool ProcessMessageWithFullOptions(const std::string& message, SessionChannel& channel,
                                     Queue<bool>& interruptCh, bool interactive) {
    return client_.ProcessMessageWithFullOptions(message, channel, interruptCh, interactive);
  }

  const OpenAIClient& Client() const { return client_; }
  const std::string& Username() const { return username_; }

private:
  OpenAIClient client_;
  std::string username_;
};

inline Assistant NewAssistant(const std::string& username) {
  return Assistant(username);
}

} // namespace brivane
