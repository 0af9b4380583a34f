/*
 * Frames JSON-RPC 2.0 messages as single lines and cuts the child's output stream back into lines.
 * ParseMessage sorts a parsed object by which of method and id it carries: a method with an id is
 * a request, a method alone is a notification, and an id alone is a response. The Encode functions
 * share one envelope and end each message with "\n". LineBuffer keeps partial data between Append
 * and Next, and caps the length of each line.
 */
#include "mcp/jsonrpc.h"

#include "util/format.h"
#include "util/json_text.h"

#include <cmath>

namespace brivane::mcp {
namespace {

using nlohmann::json;

json makeEnvelope() {
  return json{{"jsonrpc", "2.0"}};
}

} // namespace

std::string DumpJSON(const json& value) {
  // An indent of -1 gives compact output with no newlines, which the one-message-per-line framing
  // depends on.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<std::int64_t> IntegerId(const json& id) {
  if (id.is_number_integer()) return id.get<std::int64_t>();
  if (id.is_number_unsigned()) {
    auto u = id.get<std::uint64_t>();
    // An unsigned id above INT64_MAX has no int64 value, so it cannot match any id this side sent.
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    return std::nullopt;
  }
  if (id.is_number_float()) {
    double d = id.get<double>();
    // Doubles below 2^53 hold whole numbers exactly, so the cast is exact. For example, 5.0 gives
    // 5, while 5.5 or NaN gives no id.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e15) {
      return static_cast<std::int64_t>(d);
    }
  }
  return std::nullopt;
}

Result<Message> ParseMessage(std::string_view line) {
  json j = json::parse(SanitizeJSONText(line), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Error{"不是有效的JSON"};
  if (!j.is_object()) return Error{"不是JSON-RPC消息"};
  Message m;
  auto method = j.find("method");
  auto id = j.find("id");
  if (method != j.end()) {
    if (!method->is_string()) return Error{"不是JSON-RPC消息: method 不是文本"};
    m.method = method->get<std::string>();
    if (auto p = j.find("params"); p != j.end()) m.params = *p;
    // A null id counts as absent, so the message becomes a notification.
    if (id != j.end() && !id->is_null()) {
      m.kind = Message::Kind::Request;
      m.id = *id;
    } else {
      m.kind = Message::Kind::Notification;
    }
    return m;
  }
  // With no method the message can only be a response, and a response needs an id.
  if (id == j.end()) return Error{"不是JSON-RPC消息: 缺少 id"};
  m.kind = Message::Kind::Response;
  m.id = *id;
  // The error member is checked before result, so a message carrying both is treated as an error.
  // A null error falls through to result.
  if (auto e = j.find("error"); e != j.end() && !e->is_null()) {
    m.isError = true;
    if (e->is_object()) {
      if (auto code = e->find("code"); code != e->end() && code->is_number()) {
        m.errorCode = code->get<int>();
      }
      if (auto msg = e->find("message"); msg != e->end() && msg->is_string()) {
        m.errorMessage = msg->get<std::string>();
      }
    } else {
      // An error that is not an object is kept as its JSON text, so its content still reaches the
      // caller.
      m.errorMessage = DumpJSON(*e);
    }
    return m;
  }
  auto r = j.find("result");
  if (r == j.end()) return Error{"不是JSON-RPC消息: 缺少 result"};
  m.result = *r;
  return m;
}

std::string EncodeRequest(std::int64_t id, std::string_view method, const json& params) {
  json j = makeEnvelope();
  j["id"] = id;
  j["method"] = method;
  // Null params are left out rather than sent as null.
  if (!params.is_null()) j["params"] = params;
  return DumpJSON(j) + "\n";
}

std::string EncodeNotification(std::string_view method, const json& params) {
  json j = makeEnvelope();
  j["method"] = method;
  if (!params.is_null()) j["params"] = params;
  return DumpJSON(j) + "\n";
}

std::string EncodeResult(const json& id, const json& result) {
  json j = makeEnvelope();
  j["id"] = id;
  j["result"] = result;
  return DumpJSON(j) + "\n";
}

std::string EncodeError(const json& id, int code, std::string_view message) {
  json j = makeEnvelope();
  j["id"] = id;
  j["error"] = json{{"code", code}, {"message", message}};
  return DumpJSON(j) + "\n";
}

void LineBuffer::Append(std::string_view data) {
  // The rest of a dropped line can arrive over later chunks, so everything up to its newline is
  // skipped.
  if (discarding_) {
    auto nl = data.find('\n');
    if (nl == std::string_view::npos) return;
    data.remove_prefix(nl + 1);
    discarding_ = false;
  }
  buf_.append(data);
  // Only the unfinished tail can grow without bound; complete lines are checked
  // by Next.
  auto lastNl = buf_.rfind('\n');
  std::size_t tailStart = lastNl == std::string::npos ? 0 : lastNl + 1;
  // With maxLine 10 and a buffer of "ab\n" plus a 12-byte tail, the tail is cut back to "ab\n" and
  // discarding starts.
  if (buf_.size() - tailStart > maxLine_) {
    buf_.resize(tailStart);
    // The cut can leave scanned_ past the end, so it is pulled back to keep Next's search in
    // range.
    if (scanned_ > buf_.size()) scanned_ = buf_.size();
    discarding_ = true;
    overflows_++;
  }
}

std::optional<std::string> LineBuffer::Next() {
  while (true) {
    // Searching from scanned_ skips the bytes that earlier calls already found free of newlines.
    auto nl = buf_.find('\n', scanned_);
    if (nl == std::string::npos) {
      scanned_ = buf_.size();
      return std::nullopt;
    }
    std::string line = buf_.substr(0, nl);
    buf_.erase(0, nl + 1);
    scanned_ = 0;
    // Append checks only the unfinished tail, so a whole line that arrived in one chunk can still
    // be too long and is dropped here.
    if (line.size() > maxLine_) {
      overflows_++;
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
}

} // namespace brivane::mcp
