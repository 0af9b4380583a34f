#pragma once

#include <chrono>
#include <shared_mutex>
#include <string>
#include <vector>

namespace brivane {

struct ConversationMessage {
  std::chrono::system_clock::time_point Timestamp;
  std::string Role; // "user", "assistant" or "system"
  std::string Content;
};

// What was said and done in one interactive session, for /history only; it is
// never sent to the model. The input loop and the request thread both add to it.
class ConversationHistory {
public:
  void AddMessage(const std::string& role, const std::string& content);
  // A copy, in order; later additions do not show in it.
  std::vector<ConversationMessage> GetMessages() const;
  void Clear();

private:
  mutable std::shared_mutex mutex_;
  std::vector<ConversationMessage> messages_;
};

} // namespace brivane
