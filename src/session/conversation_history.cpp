/*
 * Guards a session's message log with a reader-writer lock: AddMessage and Clear write
 * exclusively, while GetMessages copies under a shared lock.
 */
#include "session/conversation_history.h"

#include <mutex>

namespace brivane {

void ConversationHistory::AddMessage(const std::string& role, const std::string& content) {
  ConversationMessage message{std::chrono::system_clock::now(), role, content};
  std::unique_lock lock(mutex_);
  messages_.push_back(std::move(message));
}

std::vector<ConversationMessage> ConversationHistory::GetMessages() const {
  std::shared_lock lock(mutex_);
  return messages_;
}

void ConversationHistory::Clear() {
  std::unique_lock lock(mutex_);
  messages_.clear();
}

} // namespace brivane
