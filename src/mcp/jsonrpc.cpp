#include "mcp/jsonrpc.h"

#include "util/format.h"

#include <cmath>

namespace brivane::mcp {
namespace {

using nlohmann::json;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD in UTF-8

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one
// (overlong forms, surrogates and values past U+10FFFF are invalid too).
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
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
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; k++) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

// The value of the four hex digits at s[i], or -1.
int hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t k = i; k < i + 4; k++) {
    char c = s[k];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return -1;
    }
    v = v * 16 + d;
  }
  return v;
}

bool isHigh(int u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool isLow(int u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

json makeEnvelope() {
  return json{{"jsonrpc", "2.0"}};
}

} // namespace

std::string DumpJSON(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string SanitizeJSONText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '\\' && i + 1 < s.size()) {
      if (s[i + 1] != 'u') {
        out.append(s.substr(i, 2));
        i += 2;
        continue;
      }
      int u = hex4(s, i + 2);
      if (u < 0 || (!isHigh(u) && !isLow(u))) {
        out.append(s.substr(i, 2)); // the decoder reports malformed escapes itself
        i += 2;
        continue;
      }
      if (isHigh(u) && i + 12 <= s.size() && s[i + 6] == '\\' && s[i + 7] == 'u' &&
          isLow(hex4(s, i + 8))) {
        out.append(s.substr(i, 12));
        i += 12;
        continue;
      }
      out.append("\\ufffd");
      i += 6;
      continue;
    }
    std::size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      out.append(kReplacement);
      i += 1;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::optional<std::int64_t> IntegerId(const json& id) {
  if (id.is_number_integer()) return id.get<std::int64_t>();
  if (id.is_number_unsigned()) {
    auto u = id.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    return std::nullopt;
  }
  if (id.is_number_float()) {
    double d = id.get<double>();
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
    if (id != j.end() && !id->is_null()) {
      m.kind = Message::Kind::Request;
      m.id = *id;
    } else {
      m.kind = Message::Kind::Notification;
    }
    return m;
  }
  if (id == j.end()) return Error{"不是JSON-RPC消息: 缺少 id"};
  m.kind = Message::Kind::Response;
  m.id = *id;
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
  if (buf_.size() - tailStart > maxLine_) {
    buf_.resize(tailStart);
    if (scanned_ > buf_.size()) scanned_ = buf_.size();
    discarding_ = true;
    overflows_++;
  }
}

std::optional<std::string> LineBuffer::Next() {
  while (true) {
    auto nl = buf_.find('\n', scanned_);
    if (nl == std::string::npos) {
      scanned_ = buf_.size();
      return std::nullopt;
    }
    std::string line = buf_.substr(0, nl);
    buf_.erase(0, nl + 1);
    scanned_ = 0;
    if (line.size() > maxLine_) {
      overflows_++;
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
}

} // namespace brivane::mcp
