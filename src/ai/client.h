#pragma once

#include "ai/chat_service.h"
#include "ai/chat_types.h"
#include "util/cancellation.h"
#include "util/queue.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brivane {

class SessionChannel;

// The reply of one chat turn as it builds up: every answer-text piece, tool
// markers and follow-up answers, unconverted. `recorded` is how much of it is
// already in the context as an assistant message (a tool follow-up records the
// reply so far), so the end of the turn adds only what came after.
struct TurnReply {
  std::string text;
  std::size_t recorded = 0;
};

// The per-session chat client: the conversation context and the current model.
// One turn at a time; the context is touched only by the thread running it.
class OpenAIClient {
public:
  explicit OpenAIClient(std::string username);

  void SetModel(std::string name) { currentModel_ = std::move(name); }
  const std::string& GetCurrentModel() const { return currentModel_; }
  // Back to the system prompt alone (or nothing); the model stays.
  void ClearContext();

  bool ProcessMessage(const std::string& message, SessionChannel& channel,
                      Queue<bool>& interruptCh) {
    return ProcessMessageWithFullOptions(message, channel, interruptCh, true);
  }
  // One chat turn: appends the user message, streams the answer to channel, and
  // returns when it is complete, has failed or was interrupted by anything
  // arriving on interruptCh (a value or its closing). Failures are shown on
  // channel; the result only tells whether the answer came to its normal end
  // (one-shot requests report that as their exit status).
  bool ProcessMessageWithFullOptions(const std::string& message, SessionChannel& channel,
                                     Queue<bool>& interruptCh, bool interactive);

  // The MCP manager's tools as function tools; none without a manager.
  std::vector<FunctionTool> GetAvailableTools() const;

  const std::vector<ChatMessage>& Messages() const { return messages_; }
  const std::string& Username() const { return username_; }

private:
  bool callStreamingAPI(const CancellationToken& token, SessionChannel& channel, bool interactive);
  bool handleStreamResponse(const CancellationToken& token, ChatStream& stream,
                            SessionChannel& channel, bool interactive);

  // Tool calls carried by the stream (tool_handler.cpp).
  void processToolCallSimpleWithOptions(const CancellationToken& token, SessionChannel& channel,
                                        TurnReply& reply, bool interactive,
                                        const ChatToolCall& call);
  void processAllPendingToolCallsWithOptions(const CancellationToken& token,
                                             SessionChannel& channel, TurnReply& reply,
                                             bool interactive);
  void accumulateToolCall(const ChatToolCall& call);
  // The key of the pending call this piece continues: the same id, or for a
  // piece without id the call its index started.
  std::optional<std::string> pendingKeyOf(const ChatToolCall& call) const;
  void mergeToolCalls();
  void handleToolCallWithOptions(const CancellationToken& token, SessionChannel& channel,
                                 TurnReply& reply, bool interactive, const std::string& id,
                                 const std::string& type, const std::string& name,
                                 const std::string& arguments);
  void addToolCallPair(const std::string& id, const std::string& name, const std::string& arguments,
                       std::string result);
  void continueConversationAfterTool(const CancellationToken& token, SessionChannel& channel,
                                     TurnReply& reply);

  ChatServiceConfig client_;
  std::vector<ChatMessage> messages_;
  std::string username_;
  std::string currentModel_;
  std::map<std::string, ChatToolCall> pendingToolCalls_;
};

inline OpenAIClient NewOpenAIClient(const std::string& username) {
  return OpenAIClient(username);
}

} // namespace brivane
