#include "ai/sse.h"

#include "util/format.h"

#include <cstdint>

namespace brivane {
namespace {

constexpr std::string_view kDataField = "data:";
constexpr std::string_view kDoneMarker = "[DONE]";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD as UTF-8
constexpr std::string_view kReplacementEscape = "\\ufffd";

std::string_view trimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && blank(s.back()))
    s.remove_suffix(1);
  return s;
}

// Length of the valid UTF-8 sequence at the start of s, or 0 when it is invalid
// (overlong forms, surrogates and values above U+10FFFF included).
std::size_t validUTF8Length(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < n; i++) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return n;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at s[i], or -1.
int unicodeEscape(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t k = i + 2; k < i + 6; k++) {
    int h = hexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

std::string errorText(const nlohmann::json& e) {
  if (e.is_string()) return e.get<std::string>();
  if (e.is_object()) {
    auto m = e.find("message");
    if (m != e.end() && m->is_string()) return m->get<std::string>();
  }
  return e.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string stringField(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

ChatToolCall decodeToolCall(const nlohmann::json& j) {
  ChatToolCall call;
  if (!j.is_object()) return call;
  auto index = j.find("index");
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

std::string SanitizeJSONText(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    char c = in[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      std::size_t n = validUTF8Length(in.substr(i));
      if (n == 0) {
        out += kReplacement;
        i++;
      } else {
        out.append(in.substr(i, n));
        i += n;
      }
      continue;
    }
    if (c != '\\') {
      out += c;
      i++;
      continue;
    }
    int unit = unicodeEscape(in, i);
    if (unit < 0) {
      // Any other escape (or a broken one, which the parser will reject) is
      // copied whole so that "\\" never starts a new escape.
      out.append(in.substr(i, 2));
      i += 2;
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      int next = unicodeEscape(in, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        out.append(in.substr(i, 12));
        i += 12;
        continue;
      }
      out += kReplacementEscape;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out += kReplacementEscape;
    } else {
      out.append(in.substr(i, 6));
    }
    i += 6;
  }
  return out;
}

Result<ChatChunk> DecodeChatChunk(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(SanitizeJSONText(text));
  } catch (const nlohmann::json::exception& e) {
    return Error{Sprintf("解析流式响应数据失败: %s", e.what())};
  }
  ChatChunk chunk;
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
    if (afterCR_ && bytes[i] == '\n') {
      // The LF of a CR LF pair whose CR ended the previous line.
      afterCR_ = false;
      i++;
      continue;
    }
    afterCR_ = false;
    std::size_t end = bytes.find_first_of("\r\n", i);
    if (end == std::string_view::npos) {
      if (partial_.size() + (bytes.size() - i) > kMaxLineBytes) {
        fail("流式响应行过长", out);
        return;
      }
      partial_.append(bytes.substr(i));
      return;
    }
    std::string_view piece = bytes.substr(i, end - i);
    if (partial_.empty()) {
      line(piece, out);
    } else {
      partial_.append(piece);
      std::string whole = std::move(partial_);
      partial_.clear();
      line(whole, out);
    }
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
  auto chunk = DecodeChatChunk(payload);
  if (!chunk) {
    fail(chunk.error().message, out);
    return;
  }
  out.push_back(StreamEvent{StreamEvent::Kind::Chunk, std::move(chunk.value()), {}});
}

} // namespace brivane
