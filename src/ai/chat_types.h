#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace brivane {

// One tool call as a stream delta carries it; the same record, complete, is
// sent back on the assistant message that announces an executed call.
struct ChatToolCall {
  struct FunctionCall {
    std::string Name;
    std::string Arguments; // JSON text, or a piece of it while streaming
  };
  std::optional<int> Index;
  std::string ID;
  std::string Type;
  FunctionCall Function;
};

// One entry of the conversation context, in the chat service's message format.
struct ChatMessage {
  std::string Role; // "system", "user", "assistant" or "tool"
  std::string Content;
  std::vector<ChatToolCall> ToolCalls; // only on the assistant message of a tool call
  std::string ToolCallID;              // only on "tool" messages
};

// A tool offered to the model; Parameters is the argument schema or null.
struct FunctionTool {
  struct Definition {
    std::string Name;
    std::string Description;
    nlohmann::json Parameters;
  };
  std::string Type = "function";
  Definition Function;
};

// The fields of a streamed chat request that the client ever sets.
struct ChatCompletionRequest {
  std::string Model;
  std::vector<ChatMessage> Messages;
  bool Stream = true;
  std::optional<float> Temperature;
  std::optional<int> MaxTokens;
  std::vector<FunctionTool> Tools; // tool_choice "auto" goes with a non-empty list
};

// What one streamed chunk carries for us; everything else is ignored.
struct ChatDelta {
  std::string Content;
  std::string ReasoningContent;
  std::vector<ChatToolCall> ToolCalls;
};

struct ChatChoice {
  ChatDelta Delta;
  std::string FinishReason;
};

struct ChatChunk {
  std::vector<ChatChoice> Choices; // may be empty (usage-only chunks)
};

// The request body as JSON text; invalid UTF-8 in the context is replaced, never
// thrown over.
std::string ChatRequestJSON(const ChatCompletionRequest& request);

// The shortest decimal text that reads back as the same single-precision value
// (0.7f is "0.7", not "0.699999988079071").
std::string FormatFloat32(float value);

} // namespace brivane
