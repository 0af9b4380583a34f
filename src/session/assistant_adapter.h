#pragma once

#include "session/chat_assistant.h"

#include <memory>
#include <string>

namespace brivane {

// Makes the session's chat client: the Assistant of src/ai behind the
// ChatAssistant seam, with the process-wide model catalogue.
std::unique_ptr<ChatAssistant> NewSessionAssistant(const std::string& userName);

} // namespace brivane
