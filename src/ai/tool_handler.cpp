// Tool calls carried by a streamed answer: telling complete calls from pieces,
// collecting the pieces, running the tool through the MCP manager, recording the
// call and its result in the context, and the follow-up answer that uses it.
#include "ai/client.h"
#include "ai/terminal_text.h"

#include "config/config.h"
#include "mcp/manager.h"
#include "ssh/session_channel.h"
#include "util/format.h"
#include "util/log.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>
#include <optional>
#include <string_view>
#include <utility>

namespace brivane {
namespace {

// Fixed texts, the same in every language.
constexpr std::string_view kParseFailedFormat = "\r\n❌ 解析工具参数失败: %v\r\n原始参数: %s\r\n";
constexpr std::string_view kParseFailedResult = "工具参数解析失败: %v";
constexpr std::string_view kNoManagerText = "\r\n❌ MCP管理器未初始化\r\n";
constexpr std::string_view kNoManagerResult = "MCP管理器未初始化";
constexpr std::string_view kCallFailedFormat = "\r\n❌ 工具调用失败: %v\r\n";
constexpr std::string_view kCallFailedResult = "工具调用失败: %v";
constexpr std::string_view kFollowUpFailedFormat = "\r\n❌ 继续对话失败: %v\r\n";
constexpr std::string_view kToolMarkerFormat = "[调用工具: %s]";

// Follow-up answers are bounded so a tool result cannot start an endless reply.
constexpr int kFollowUpMaxTokens = 4000;

using ai_detail::toTerminal;
using ai_detail::write;

// Model output is untrusted: invalid UTF-8 in it is replaced, never thrown over.
std::string dumpJSON(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool parsesAsJSON(const std::string& text) {
  return nlohmann::json::accept(text);
}

// The arguments a tool is called with: an object with string keys, or an error
// for anything else the model sent.
Result<nlohmann::json> argumentsObject(const std::string& arguments) {
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(arguments);
  } catch (const nlohmann::json::exception& e) {
    return Error{e.what()};
  }
  if (!parsed.is_object()) {
    return Error{Sprintf("参数不是JSON对象，而是%s", std::string(parsed.type_name()))};
  }
  return parsed;
}

} // namespace

void OpenAIClient::processToolCallSimpleWithOptions(const CancellationToken& token,
                                                    SessionChannel& channel, TurnReply& reply,
                                                    bool interactive, const ChatToolCall& call) {
  const auto& fn = call.Function;
  // A piece of a call already being collected is never complete by itself:
  // services that repeat the name on every piece send fragments such as
  // "\"Paris\"" that parse on their own.
  if (!fn.Name.empty() && !fn.Arguments.empty() && !pendingKeyOf(call) &&
      parsesAsJSON(fn.Arguments)) {
    Logf("检测到完整的工具调用: %s, 参数: %s", fn.Name, fn.Arguments);
    handleToolCallWithOptions(token, channel, reply, interactive, call.ID, call.Type, fn.Name,
                              fn.Arguments);
    return;
  }
  accumulateToolCall(call);
}

void OpenAIClient::accumulateToolCall(const ChatToolCall& call) {
  // A piece without an id but with an index continues the call that index
  // started: real services send the id only on a call's first piece, and
  // parallel calls would otherwise have their arguments glued together.
  std::string key;
  if (auto existing = pendingKeyOf(call)) {
    key = *existing;
  } else if (!call.ID.empty()) {
    key = call.ID;
  } else if (call.Index && pendingToolCalls_.count("") > 0) {
    // A service that sends no ids at all: keep each index's call apart under
    // a key no real id looks like.
    key = Sprintf("#%d", *call.Index);
  }

  auto entry = pendingToolCalls_.find(key);
  if (entry == pendingToolCalls_.end()) {
    ChatToolCall created;
    created.Index = call.Index;
    created.ID = call.ID;
    created.Type = call.Type;
    entry = pendingToolCalls_.emplace(key, std::move(created)).first;
  }
  ChatToolCall& pending = entry->second;
  if (!call.Function.Name.empty()) {
    pending.Function.Name = call.Function.Name;
    Logf("累积工具名称: %s (ID: %s)", pending.Function.Name, key);
  }
  if (!call.Function.Arguments.empty()) {
    pending.Function.Arguments += call.Function.Arguments;
    Logf("累积工具参数: %s (当前长度: %d)", pending.Function.Arguments,
         pending.Function.Arguments.size());
  }
}

std::optional<std::string> OpenAIClient::pendingKeyOf(const ChatToolCall& call) const {
  if (!call.ID.empty()) {
    if (pendingToolCalls_.count(call.ID) > 0) return call.ID;
    return std::nullopt;
  }
  if (call.Index) {
    for (const auto& [key, entry] : pendingToolCalls_)
      if (entry.Index == call.Index) return key;
    return std::nullopt;
  }
  if (pendingToolCalls_.count("") > 0) return std::string();
  return std::nullopt;
}

void OpenAIClient::mergeToolCalls() {
  ChatToolCall* nameOnly = nullptr;
  const std::string* argumentsOnlyKey = nullptr;
  for (auto& [key, call] : pendingToolCalls_) {
    bool hasName = !call.Function.Name.empty();
    bool hasArguments = !call.Function.Arguments.empty();
    if (hasName && !hasArguments) nameOnly = &call;
    if (!hasName && hasArguments) argumentsOnlyKey = &key;
  }
  if (!nameOnly || !argumentsOnlyKey) return;

  auto argumentsOnly = pendingToolCalls_.find(*argumentsOnlyKey);
  std::string arguments = std::move(argumentsOnly->second.Function.Arguments);
  Logf("合并工具调用: %s + 参数(%d字符)", nameOnly->Function.Name, arguments.size());
  nameOnly->Function.Arguments = std::move(arguments);
  pendingToolCalls_.erase(argumentsOnly);
  Logf("合并完成: %s, 参数: %s", nameOnly->Function.Name, nameOnly->Function.Arguments);
}

void OpenAIClient::processAllPendingToolCallsWithOptions(const CancellationToken& token,
                                                         SessionChannel& channel, TurnReply& reply,
                                                         bool interactive) {
  if (pendingToolCalls_.empty()) return;
  mergeToolCalls();

  // Every entry is dropped whatever happens to it; running them in the model's
  // order keeps parallel calls and their follow-ups in the order it asked.
  auto pending = std::exchange(pendingToolCalls_, {});
  std::vector<std::pair<std::string, ChatToolCall>> calls(pending.begin(), pending.end());
  std::stable_sort(calls.begin(), calls.end(), [](const auto& a, const auto& b) {
    return a.second.Index.value_or(INT_MAX) < b.second.Index.value_or(INT_MAX);
  });
  for (const auto& [key, call] : calls) {
    const auto& fn = call.Function;
    Logf("处理待处理的工具调用: %s (ID: %s)", fn.Name, key);
    Logf("最终参数: %s (长度: %d)", fn.Arguments, fn.Arguments.size());
    if (fn.Name.empty()) continue;
    handleToolCallWithOptions(token, channel, reply, interactive, call.ID, call.Type, fn.Name,
                              fn.Arguments);
  }
}

void OpenAIClient::handleToolCallWithOptions(const CancellationToken& token,
                                             SessionChannel& channel, TurnReply& reply,
                                             bool interactive, const std::string& id,
                                             const std::string& type, const std::string& name,
                                             const std::string& arguments) {
  if (name.empty()) return;
  LogLine("=== 工具调用调试信息 ===");
  Logf("工具ID: %s", id);
  Logf("工具类型: %s", type);
  Logf("函数名称: %s", name);
  Logf("函数参数: %s", arguments);
  Logf("参数长度: %d", arguments.size());
  LogLine("=== 调试信息结束 ===");

  nlohmann::json args = nlohmann::json::object();
  if (arguments.empty()) {
    LogLine("工具参数为空，使用空参数对象");
  } else {
    auto parsed = argumentsObject(arguments);
    if (!parsed) {
      write(channel, Sprintf(kParseFailedFormat, parsed.error(), arguments));
      addToolCallPair(id, name, arguments, Sprintf(kParseFailedResult, parsed.error()));
      return;
    }
    args = std::move(*parsed);
  }
  std::string argsText = dumpJSON(args);
  Logf("解析后的工具参数: %+v", argsText);

  auto manager = GetGlobalManager();
  if (!manager) {
    write(channel, kNoManagerText);
    addToolCallPair(id, name, arguments, std::string(kNoManagerResult));
    return;
  }
  Logf("开始调用MCP工具: %s, 参数: %+v", name, argsText);
  auto result = manager->CallToolWithOptions(name, args, &channel, interactive);
  if (!result) {
    Logf("MCP工具调用失败: %v", result.error());
    write(channel, Sprintf(kCallFailedFormat, result.error()));
    addToolCallPair(id, name, arguments, Sprintf(kCallFailedResult, result.error()));
    return;
  }
  Logf("MCP工具调用成功: %s, 结果长度: %d", name, result->size());
  addToolCallPair(id, name, arguments, std::move(*result));
  reply.text += Sprintf(kToolMarkerFormat, name);
  continueConversationAfterTool(token, channel, reply);
}

// The service accepts a tool message only right after the assistant message
// that carries its call, so the two always go in together.
void OpenAIClient::addToolCallPair(const std::string& id, const std::string& name,
                                   const std::string& arguments, std::string result) {
  ChatToolCall call;
  call.ID = id;
  call.Type = "function";
  call.Function.Name = name;
  call.Function.Arguments = arguments;
  messages_.push_back(ChatMessage{"assistant", "", {std::move(call)}, {}});
  messages_.push_back(ChatMessage{"tool", std::move(result), {}, id});
}

void OpenAIClient::continueConversationAfterTool(const CancellationToken& token,
                                                 SessionChannel& channel, TurnReply& reply) {
  LogLine("工具执行完成，继续对话...");
  ChatCompletionRequest request;
  request.Model = GlobalConfig.API.DefaultModel;
  request.Messages = messages_;
  request.MaxTokens = kFollowUpMaxTokens;
  auto temperature = static_cast<float>(GlobalConfig.API.Temperature);
  if (temperature != 0) request.Temperature = temperature;
  request.Stream = true;

  auto stream = OpenChatStream(client_, request, token);
  if (!stream) {
    Logf("创建工具后续对话流失败: %v", stream.error());
    write(channel, Sprintf(kFollowUpFailedFormat, stream.error()));
    return;
  }
  for (;;) {
    auto chunk = (*stream)->Recv();
    if (!chunk) {
      if (chunk.error().message != kStreamEOF) {
        Logf("接收工具后续对话流响应失败: %v", chunk.error());
      }
      break;
    }
    if (chunk->Choices.empty()) continue;
    const ChatChoice& choice = chunk->Choices.front();
    if (!choice.Delta.Content.empty()) {
      reply.text += choice.Delta.Content;
      write(channel, toTerminal(choice.Delta.Content));
    }
    if (choice.FinishReason == "stop") break;
  }
  (*stream)->Close();

  // Only what the context does not hold yet: an earlier follow-up of this turn
  // already recorded the reply up to its end.
  if (reply.text.size() > reply.recorded) {
    messages_.push_back(ChatMessage{"assistant", reply.text.substr(reply.recorded), {}, {}});
    reply.recorded = reply.text.size();
  }
  LogLine("工具后续对话完成");
}

} // namespace brivane
