#pragma once

#include "session/chat_assistant.h"
#include "ssh/session_channel.h"

#include <string>

namespace brivane {

// The interactive use of a session channel: banner, welcome, the model list and
// the choice of model, the first prompt, then the input loop until "exit",
// "quit" or a failed read. The caller closes the channel.
void runInteractiveSession(SessionChannel& channel, const std::string& userName,
                           const AssistantFactory& newAssistant);

} // namespace brivane
