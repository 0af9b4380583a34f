/*
 * Keeps a session's chat context and runs its turns. The context starts as the configured system
 * prompt, if there is one, and ClearContext resets it to that. During a turn, a watcher thread
 * waits on the interrupt queue and cancels a shared token when anything arrives. The turn then
 * cancels the token itself and joins the watcher. GetAvailableTools copies the MCP manager's tools
 * into function tools.
 */
#include "ai/client.h"

#include "config/config.h"
#include "mcp/manager.h"

#include <chrono>
#include <optional>
#include <thread>

namespace brivane {
namespace {

std::vector<ChatMessage> initialContext() {
  std::vector<ChatMessage> messages;
  if (!GlobalConfig.Prompt.SystemPrompt.empty()) {
    messages.push_back(ChatMessage{"system", GlobalConfig.Prompt.SystemPrompt, {}, {}});
  }
  return messages;
}

// Cancels token when anything arrives on interruptCh (a value or its closing);
// ends without taking anything once the token is cancelled.
void watchInterrupts(Queue<bool>& interruptCh, const CancellationToken& token) {
  std::optional<bool> value;
  auto status =
      interruptCh.ReceiveUntil(value, std::chrono::steady_clock::time_point::max(), token);
  if (status == QueueStatus::Ok || status == QueueStatus::Closed) token.Cancel();
}

} // namespace

OpenAIClient::OpenAIClient(std::string username)
    : client_{GlobalConfig.API.BaseURL, GlobalConfig.API.APIKey, GlobalConfig.API.Timeout},
      messages_(initialContext()), username_(std::move(username)),
      currentModel_(GlobalConfig.API.DefaultModel) {}

void OpenAIClient::ClearContext() {
  messages_ = initialContext();
  // Tool-call pieces left over from an unfinished stream are dropped as well, so they cannot merge
  // into the next turn.
  pendingToolCalls_.clear();
}

bool OpenAIClient::ProcessMessageWithFullOptions(const std::string& message,
                                                 SessionChannel& channel, Queue<bool>& interruptCh,
                                                 bool interactive) {
  messages_.push_back(ChatMessage{"user", message, {}, {}});
  CancellationToken token;
  std::thread watcher([&interruptCh, token] { watchInterrupts(interruptCh, token); });
  bool completed = callStreamingAPI(token, channel, interactive);
  // Cancelling here ends the watcher's ReceiveUntil without taking a value. This lets the join
  // below return, and it leaves any later interrupt for the next turn.
  token.Cancel();
  watcher.join();
  return completed;
}

std::vector<FunctionTool> OpenAIClient::GetAvailableTools() const {
  std::vector<FunctionTool> tools;
  auto manager = GetGlobalManager();
  if (!manager) return tools;
  for (auto& tool : manager->GetTools()) {
    FunctionTool ft;
    ft.Function.Name = std::move(tool.Name);
    ft.Function.Description = std::move(tool.Description);
    ft.Function.Parameters = std::move(tool.Schema);
    tools.push_back(std::move(ft));
  }
  return tools;
}

} // namespace brivane
