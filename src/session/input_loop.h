#pragma once

#include "session/chat_assistant.h"
#include "session/conversation_history.h"
#include "ssh/session_channel.h"

#include <string>

namespace brivane {

// The interactive session after the first prompt: reads keys from the channel,
// edits the line, runs commands and sends lines to the model on a request
// thread of their own, so that Ctrl+C can interrupt them. Returns after "exit"
// or "quit", or when a read fails; a request still running then is cancelled
// and waited for, so no thread outlives the session.
void handleUserInput(SessionChannel& channel, ChatAssistant& assistant, const std::string& userName,
                     ConversationHistory& history);

} // namespace brivane
