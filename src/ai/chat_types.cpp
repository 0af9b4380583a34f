/*
 * Turns a ChatCompletionRequest into the chat service's JSON request body. ChatRequestJSON builds
 * the top-level object and passes each message, tool call and tool to the helpers below, which
 * leave out empty optional fields.
 */
#include "ai/chat_types.h"

#include <cstdio>
#include <cstdlib>

namespace brivane {
namespace {

nlohmann::json toolCallJSON(const ChatToolCall& call) {
  return {{"id", call.ID},
          {"type", call.Type},
          {"function", {{"name", call.Function.Name}, {"arguments", call.Function.Arguments}}}};
}

nlohmann::json messageJSON(const ChatMessage& m) {
  nlohmann::json j = {{"role", m.Role}};
  // Empty content is left out, so an assistant message that carries only tool calls has no content
  // key.
  if (!m.Content.empty()) j["content"] = m.Content;
  if (!m.ToolCalls.empty()) {
    nlohmann::json calls = nlohmann::json::array();
    for (const auto& c : m.ToolCalls)
      calls.push_back(toolCallJSON(c));
    j["tool_calls"] = std::move(calls);
  }
  if (!m.ToolCallID.empty()) j["tool_call_id"] = m.ToolCallID;
  return j;
}

nlohmann::json toolJSON(const FunctionTool& t) {
  nlohmann::json fn = {{"name", t.Function.Name}};
  if (!t.Function.Description.empty()) fn["description"] = t.Function.Description;
  fn["parameters"] = t.Function.Parameters;
  return {{"type", t.Type}, {"function", std::move(fn)}};
}

} // namespace

std::string FormatFloat32(float value) {
  char buf[32];
  // Tries 1 to 9 significant digits and keeps the first text that reads back as the same float.
  // For example, 0.7f already matches at precision 1 as "0.7". Nine digits round-trip any finite
  // float.
  for (int precision = 1; precision <= 9; precision++) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, static_cast<double>(value));
    if (std::strtof(buf, nullptr) == value) break;
  }
  return buf;
}

std::string ChatRequestJSON(const ChatCompletionRequest& r) {
  nlohmann::json body = {{"model", r.Model}};
  nlohmann::json messages = nlohmann::json::array();
  for (const auto& m : r.Messages)
    messages.push_back(messageJSON(m));
  body["messages"] = std::move(messages);
  body["stream"] = r.Stream;
  if (r.Temperature) {
    // Re-read the shortest text so the double we store prints as that text.
    body["temperature"] = std::strtod(FormatFloat32(*r.Temperature).c_str(), nullptr);
  }
  if (r.MaxTokens) body["max_tokens"] = *r.MaxTokens;
  if (!r.Tools.empty()) {
    nlohmann::json tools = nlohmann::json::array();
    for (const auto& t : r.Tools)
      tools.push_back(toolJSON(t));
    body["tools"] = std::move(tools);
    body["tool_choice"] = "auto";
  }
  // An indent of -1 gives compact output, and false leaves non-ASCII unescaped. The replace
  // handler substitutes invalid UTF-8 instead of throwing.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace brivane
