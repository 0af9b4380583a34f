#pragma once

// JSON-RPC 2.0 framing of the MCP stdio transport: one message per line.

#include "util/error.h"
#include "util/json_text.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brivane::mcp {

// JSON-RPC error codes we send.
inline constexpr int kMethodNotFound = -32601;

// Serialises without ever throwing: invalid UTF-8 in strings (tool output is
// untrusted) becomes U+FFFD.
std::string DumpJSON(const nlohmann::json& value);

// Lines of child output go through it before parsing.
using ::brivane::SanitizeJSONText;

struct Message {
  enum class Kind { Request, Notification, Response };
  Kind kind = Kind::Notification;
  nlohmann::json id;     // requests and responses; may be 0 or a string
  std::string method;    // requests and notifications
  nlohmann::json params; // requests and notifications; null when absent
  nlohmann::json result; // successful responses
  bool isError = false;  // responses: an "error" member instead of "result"
  int errorCode = 0;
  std::string errorMessage;
};

// Parses one line. Members are looked up by name, so their order does not
// matter. An error for text that is not JSON or not a JSON-RPC message.
Result<Message> ParseMessage(std::string_view line);

// One line each, ending in "\n".
std::string EncodeRequest(std::int64_t id, std::string_view method, const nlohmann::json& params);
std::string EncodeNotification(std::string_view method, const nlohmann::json& params);
std::string EncodeResult(const nlohmann::json& id, const nlohmann::json& result);
std::string EncodeError(const nlohmann::json& id, int code, std::string_view message);

// The integer value of a response id, when it is one (5 and 5.0 alike).
std::optional<std::int64_t> IntegerId(const nlohmann::json& id);

// Splits a byte stream into lines. A read may end anywhere, also inside a
// multi-byte character, so only complete lines come out. A line longer than
// maxLine is dropped whole (reported once by Next as an empty optional line
// with overflow set).
class LineBuffer {
public:
  explicit LineBuffer(std::size_t maxLine = 64u << 20) : maxLine_(maxLine) {}

  void Append(std::string_view data);

  // The next complete line without its "\n" (and without a "\r" before it).
  std::optional<std::string> Next();

  // True once for every line that was dropped for its length.
  bool TakeOverflow() { return std::exchange(overflows_, 0) > 0; }

private:
  std::size_t maxLine_;
  std::string buf_;
  std::size_t scanned_ = 0;
  bool discarding_ = false;
  int overflows_ = 0;
};

} // namespace brivane::mcp
