#pragma once

#include "session/chat_assistant.h"
#include "session/conversation_history.h"
#include "ssh/session_channel.h"

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace brivane {

using CommandHandler = std::function<std::string(
    SessionChannel& channel, ChatAssistant& assistant, const std::vector<std::string>& args,
    ConversationHistory& history, const std::string& prompt)>;

struct CustomCommand {
  std::string Name; // with its "/"
  std::string Description;
  CommandHandler Handler; // returns the new model name, or empty
};

// The command table, built afresh on each call (it holds no state).
std::map<std::string, CustomCommand> getCustomCommands();

// Command names that begin with prefix (byte-wise, case-sensitive).
std::vector<std::string> getCommandMatches(std::string_view prefix);

// Runs one trimmed command line beginning with "/"; returns the handler's
// result (a new model name) or empty.
std::string handleCustomCommand(SessionChannel& channel, ChatAssistant& assistant,
                                const std::string& line, ConversationHistory& history,
                                const std::string& prompt);

std::string handleHelpCommand(SessionChannel& channel, ChatAssistant& assistant,
                              const std::vector<std::string>& args, ConversationHistory& history,
                              const std::string& prompt);
std::string handleNewCommand(SessionChannel& channel, ChatAssistant& assistant,
                             const std::vector<std::string>& args, ConversationHistory& history,
                             const std::string& prompt);
std::string handleHistoryCommand(SessionChannel& channel, ChatAssistant& assistant,
                                 const std::vector<std::string>& args, ConversationHistory& history,
                                 const std::string& prompt);
std::string handleClearCommand(SessionChannel& channel, ChatAssistant& assistant,
                               const std::vector<std::string>& args, ConversationHistory& history,
                               const std::string& prompt);
std::string handleModelCommand(SessionChannel& channel, ChatAssistant& assistant,
                               const std::vector<std::string>& args, ConversationHistory& history,
                               const std::string& prompt);

// The numbered model list and the user's choice by number: the chosen
// identifier, empty when cancelled with Ctrl+C, the configured default model
// when the channel fails.
std::string showModelSelectionForCommand(SessionChannel& channel,
                                         const std::vector<std::string>& models);

// The banner as the terminal gets it: each "\n"-separated piece followed by
// CR LF, then one more CR LF.
void writeBanner(SessionChannel& channel);

// At most maxBytes of text, moved back to a character boundary so that no
// broken UTF-8 character reaches the terminal, followed by "..." when cut.
std::string truncateForDisplay(std::string_view text, std::size_t maxBytes);

} // namespace brivane
