/*
 * Decodes a server-sent-events chat stream into StreamEvent values. SSEDecoder::Feed splits
 * incoming bytes into lines, keeping an unfinished line in partial_ across calls, and hands each
 * whole line to line. line skips non-data lines, ends the stream on the done marker, and otherwise
 * decodes the payload with DecodeChatChunk. Once finished_ has been set by the marker, a failure
 * or Finish, no further events are produced. DecodeChatChunk reads only the members it knows and
 * leaves the rest at their defaults.
 */
#include "ai/sse.h"

#include "util/format.h"

#include <cstdint>

namespace brivane {
namespace {

constexpr std::string_view kDataField = "data:";
constexpr std::string_view kDoneMarker = "[DONE]";

// Only spaces and tabs are trimmed here, because Feed has already cut off the line ends.
std::string_view trimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && blank(s.back()))
    s.remove_suffix(1);
  return s;
}

// An error may be a bare string, an object with a string message, or anything else; anything else
// is shown as compact JSON with invalid UTF-8 replaced.
std::string errorText(const nlohmann::json& e) {
  if (e.is_string()) return e.get<std::string>();
  if (e.is_object()) {
    auto m = e.find("message");
    if (m != e.end() && m->is_string()) return m->get<std::string>();
  }
  return e.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A missing key or a non-string value, including null, gives an empty string, so callers cannot
// tell absent from empty.
std::string stringField(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

ChatToolCall decodeToolCall(const nlohmann::json& j) {
  ChatToolCall call;
  if (!j.is_object()) return call;
  auto index = j.find("index");
  // Index stays unset when it is missing or not an integer; accumulateToolCall then keys the piece
  // by id or by the empty key.
  if (index != j.end() && index->is_number_integer()) call.Index = index->get<int>();
  call.ID = stringField(j, "id");
  call.Type = stringField(j, "type");
  auto fn = j.find("function");
  if (fn != j.end() && fn->is_object()) {
    call.Function.Name = stringField(*fn, "name");
    call.Function.Arguments = stringField(*fn, "arguments");
  }
  return call;
}

ChatChoice decodeChoice(const nlohmann::json& j) {
  ChatChoice choice;
  if (!j.is_object()) return choice;
  choice.FinishReason = stringField(j, "finish_reason");
  auto delta = j.find("delta");
  if (delta == j.end() || !delta->is_object()) return choice;
  choice.Delta.Content = stringField(*delta, "content");
  choice.Delta.ReasoningContent = stringField(*delta, "reasoning_content");
  if (choice.Delta.ReasoningContent.empty()) {
    // Some services name the thinking text "reasoning".
    choice.Delta.ReasoningContent = stringField(*delta, "reasoning");
  }
  auto calls = delta->find("tool_calls");
  if (calls != delta->end() && calls->is_array()) {
    for (const auto& c : *calls)
      choice.Delta.ToolCalls.push_back(decodeToolCall(c));
  }
  return choice;
}

} // namespace

Result<ChatChunk> DecodeChatChunk(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(SanitizeJSONText(text));
  } catch (const nlohmann::json::exception& e) {
    return Error{Sprintf("解析流式响应数据失败: %s", e.what())};
  }
  ChatChunk chunk;
  // Valid JSON that is not an object, such as a bare number, gives an empty chunk rather than an
  // error.
  if (!j.is_object()) return chunk;
  auto err = j.find("error");
  if (err != j.end() && !err->is_null()) {
    return Error{Sprintf("服务返回错误: %s", errorText(*err))};
  }
  auto choices = j.find("choices");
  if (choices != j.end() && choices->is_array()) {
    for (const auto& c : *choices)
      chunk.Choices.push_back(decodeChoice(c));
  }
  return chunk;
}

void SSEDecoder::Feed(std::string_view bytes, std::vector<StreamEvent>& out) {
  for (std::size_t i = 0; i < bytes.size() && !finished_;) {
    // afterCR_ carries across Feed calls. A CR at the end of one buffer and an LF at the start of
    // the next therefore make a single line end, not an extra empty line.
    if (afterCR_ && bytes[i] == '\n') {
      // The LF of a CR LF pair whose CR ended the previous line.
      afterCR_ = false;
      i++;
      continue;
    }
    afterCR_ = false;
    std::size_t end = bytes.find_first_of("\r\n", i);
    if (end == std::string_view::npos) {
      // The limit counts the buffered part plus the new tail, so an overlong line is refused
      // before the tail is copied.
      if (partial_.size() + (bytes.size() - i) > kMaxLineBytes) {
        fail("流式响应行过长", out);
        return;
      }
      partial_.append(bytes.substr(i));
      return;
    }
    std::string_view piece = bytes.substr(i, end - i);
    // A line that lies wholly inside this buffer is decoded straight from the view; only lines
    // that span buffers are assembled in partial_.
    if (partial_.empty()) {
      line(piece, out);
    } else {
      partial_.append(piece);
      // partial_ is moved out and cleared first, so it is empty before line runs; clearing is
      // needed because a moved-from string is not guaranteed to be empty.
      std::string whole = std::move(partial_);
      partial_.clear();
      line(whole, out);
    }
    // For example, "data: x\r\n" ends at the CR. afterCR_ is set, and the next step of the loop
    // skips the LF.
    afterCR_ = bytes[end] == '\r';
    i = end + 1;
  }
}

void SSEDecoder::Finish(std::vector<StreamEvent>& out) {
  if (finished_) return;
  if (!partial_.empty()) {
    std::string last = std::move(partial_);
    partial_.clear();
    line(last, out);
    // A last line that failed has already pushed Fail, and a trailing [DONE] has already pushed
    // End, so no second End is added.
    if (finished_) return;
  }
  finished_ = true;
  out.push_back(StreamEvent{StreamEvent::Kind::End, {}, {}});
}

void SSEDecoder::fail(std::string message, std::vector<StreamEvent>& out) {
  finished_ = true;
  out.push_back(StreamEvent{StreamEvent::Kind::Fail, {}, Error{std::move(message)}});
}

void SSEDecoder::line(std::string_view raw, std::vector<StreamEvent>& out) {
  std::string_view text = trimBlanks(raw);
  std::string_view payload;
  bool isData = text.substr(0, kDataField.size()) == kDataField;
  if (isData) payload = trimBlanks(text.substr(kDataField.size()));
  // A "data:" followed only by blanks also counts here, toward the run of empty messages.
  if (!isData || payload.empty()) {
    // Blank separators, comments (": keep-alive"), event:, id:, retry:.
    if (++nonDataLines_ > kMaxNonDataLines) fail("流式响应中连续的空消息过多", out);
    return;
  }
  nonDataLines_ = 0;
  if (payload == kDoneMarker) {
    finished_ = true;
    out.push_back(StreamEvent{StreamEvent::Kind::End, {}, {}});
    return;
  }
  // A chunk that fails to decode, including one with an error member, fails the whole stream
  // rather than being skipped.
  auto chunk = DecodeChatChunk(payload);
  if (!chunk) {
    fail(chunk.error().message, out);
    return;
  }
  out.push_back(StreamEvent{StreamEvent::Kind::Chunk, std::move(chunk.value()), {}});
}

} // namespace brivane
