/*
 * Drives an interactive session from log-in to the end. The log-in screen runs on a short-lived
 * thread and hands back the assistant for the chosen model; the input loop then runs on the
 * calling thread with a new conversation history. The log-in screen writes the first prompt
 * itself, so the input loop starts right after it.
 */
#include "session/interactive_session.h"

#include "ai/models.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "session/commands.h"
#include "session/conversation_history.h"
#include "session/input_loop.h"
#include "session/terminal.h"
#include "ui/colors.h"
#include "util/format.h"
#include "util/short_thread.h"

namespace brivane {

namespace {

// Writes the log-in screen up to the first prompt and returns the assistant
// for the chosen model.
std::unique_ptr<ChatAssistant> showLoginScreen(SessionChannel& channel, const std::string& userName,
                                               const AssistantFactory& newAssistant) {
  auto write = [&](std::string_view text) { (void)channel.Write(text); };
  writeBanner(channel);
  if (!userName.empty()) {
    write(T("user.welcome") + ", " + userName + "!" + "\r\n");
  } else {
    write(GlobalConfig.Server.WelcomeMessage + "\r\n");
  }
  write(T("model.loading") + "\r\n");

  Result<std::vector<ModelInfo>> fetched = GetAvailableModels();
  std::vector<ModelInfo> models;
  if (fetched) {
    models = std::move(*fetched);
  } else {
    // When the model list cannot be fetched, the error and the configured default model are shown,
    // and that model becomes the only entry, with its other two fields empty and zero.
    write(T("model.error", fetched.error()) + "\r\n");
    write(Sprintf("使用默认模型: %s\r\n", GlobalConfig.API.DefaultModel));
    models = {ModelInfo{GlobalConfig.API.DefaultModel, "", 0}};
  }
  // The chosen model name both configures the assistant and builds the first prompt below.
  std::string model = SelectModelByUsername(channel, models, userName);

  std::unique_ptr<ChatAssistant> assistant = newAssistant(userName);
  assistant->SetModel(model);
  // Starts on a fresh line; the input loop builds the same prompt for its own redraws.
  write(std::string(kCRLF) + FormatPrompt(userName, ServiceHostLabel, model));
  return assistant;
}

} // namespace

void runInteractiveSession(SessionChannel& channel, const std::string& userName,
                           const AssistantFactory& newAssistant) {
  std::unique_ptr<ChatAssistant> assistant;
  // The log-in screen (banner, model list, menu) runs once; the session then
  // mostly waits for keys.
  RunOnShortLivedThread([&] { assistant = showLoginScreen(channel, userName, newAssistant); });
  // The history lives only for this session and is dropped when the loop returns.
  ConversationHistory history;
  handleUserInput(channel, *assistant, userName, history);
}

} // namespace brivane
