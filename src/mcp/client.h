#pragma once

// One MCP client session over the stdio transport: a child process spoken to
// with JSON-RPC lines on its stdin and stdout.

#include "util/cancellation.h"
#include "util/child_process.h"
#include "util/error.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brivane::mcp {

inline constexpr std::string_view kProtocolVersion = "2025-06-18";
inline constexpr std::string_view kClientName = "brivane";
inline constexpr std::string_view kClientVersion = "1.0.0";

// What a connect starts: the prepared launch of one stdio server.
struct StdioLaunch {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env; // the child's complete environment
};

// One content item of a tool result.
struct Content {
  enum class Kind { Text, Image, Audio, ResourceLink, Resource, Unknown };
  Kind kind = Kind::Unknown;
  std::string text;     // Text
  std::string data;     // Image and Audio: the decoded bytes
  std::string typeName; // the item's "type" as sent
};

struct CallToolResult {
  std::vector<Content> content;
  bool isError = false;
};

struct ListToolsPage {
  nlohmann::json tools = nlohmann::json::array();
  std::string nextCursor;
};

// Decodes the result of "tools/call"; an error when it does not have the shape
// of one (content that is not a list of items, an image whose data is not base64).
Result<CallToolResult> DecodeCallToolResult(const nlohmann::json& result);

// Standard base64 with padding, as MCP's binary content uses.
Result<std::string> DecodeBase64(std::string_view text);

class Client {
public:
  // Starts a new server process and runs the handshake ("initialize", then
  // "notifications/initialized") within token. A failed attempt closes the
  // process before returning; timedOut tells whether token's time limit ended it
  // (judged before the close, which may take a while).
  static Result<std::unique_ptr<Client>> Connect(const StdioLaunch& launch,
                                                 const std::string& serverName,
                                                 const CancellationToken& token,
                                                 bool* timedOut = nullptr);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends a request and waits for its answer until token ends. An error answer
  // of the server becomes an Error. Safe from many threads at once.
  Result<nlohmann::json> Request(const std::string& method, const nlohmann::json& params,
                                 const CancellationToken& token);

  Result<ListToolsPage> ListTools(const std::string& cursor, const CancellationToken& token);
  Result<CallToolResult> CallTool(const std::string& name, const nlohmann::json& arguments,
                                  const CancellationToken& token);

  // Ends the session: requests in flight fail, stdin is closed and the process
  // is ended with the child's close deadlines. Reports an unclean end.
  // Idempotent.
  Status Close(const CloseDeadlines& deadlines = {});

  pid_t pid() const { return pid_; }
  const nlohmann::json& serverInfo() const { return serverInfo_; }

private:
  struct Pending;
  Client(std::unique_ptr<ChildProcess> child, std::string serverName);
  Status initialize(const CancellationToken& token);
  Status writeLine(const std::string& line, const CancellationToken* token);
  void readLoop();
  void handleLine(const std::string& line);
  void failAll(const std::string& why);

  std::string name_;
  std::unique_ptr<ChildProcess> child_;
  pid_t pid_ = -1;
  nlohmann::json serverInfo_;

  std::mutex writeMu_; // one message at a time on stdin
  UniqueFd stdin_;
  bool writeBroken_ = false; // a message was cut off: the stream is unusable
  UniqueFd stdout_;
  UniqueFd wakeWriters_; // eventfd: readable once the session closes
  UniqueFd wakeReader_;  // eventfd: tells the reader to stop

  std::mutex mu_;
  std::map<std::int64_t, std::shared_ptr<Pending>> pending_;
  std::int64_t nextId_ = 1;
  bool closed_ = false;   // no new requests
  std::string closedWhy_; // the error requests get once closed

  std::mutex closeMu_;
  bool closeDone_ = false;
  Status closeResult_;

  std::thread reader_;
};

} // namespace brivane::mcp
