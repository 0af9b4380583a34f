#pragma once

#include "ai/chat_types.h"
#include "util/cancellation.h"
#include "util/error.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace brivane {

// How the chat client reaches the service; read from GlobalConfig once per client.
struct ChatServiceConfig {
  std::string BaseURL;
  std::string APIKey;
  std::int64_t TimeoutSeconds = 0; // whole exchange, streamed body included; 0 = none
};

// The error text of a stream that ended normally ([DONE] or end of body).
inline constexpr std::string_view kStreamEOF = "EOF";
// The error text of an operation ended by its cancellation token.
inline constexpr std::string_view kCanceledText = "context canceled";

// An opened streamed chat answer. The transfer moves only while the reader waits
// in Recv, on the reader's thread, so a slow reader holds the service back
// instead of buffering the answer. Cancelling the token given to OpenChatStream
// (from any thread), or Close, ends the transfer at once.
class ChatStream {
public:
  struct Transfer;
  explicit ChatStream(std::shared_ptr<Transfer> t);
  ~ChatStream();
  ChatStream(const ChatStream&) = delete;
  ChatStream& operator=(const ChatStream&) = delete;

  // Waits for the next chunk. Error kStreamEOF at the normal end, kCanceledText
  // after cancellation or Close, otherwise the reading or decoding failure. Once
  // it has failed it keeps returning the same error.
  Result<ChatChunk> Recv();

  // Ends the transfer and its connection.
  void Close();

private:
  std::shared_ptr<Transfer> t_;
};

// POSTs the request to BaseURL (trailing "/" removed) + "/chat/completions" on a
// new connection, without proxies from the environment, and returns once the
// response headers are in. A status outside 200-299 fails with the service's
// error message.
Result<std::unique_ptr<ChatStream>> OpenChatStream(const ChatServiceConfig& config,
                                                   const ChatCompletionRequest& request,
                                                   const CancellationToken& token);

// GETs url with the given headers using the platform's default HTTP settings
// (proxy from the environment, no time limit) and returns the body whatever the
// status. Bodies above 16 MiB fail.
struct HTTPResponse {
  long Status = 0;
  std::string Body;
};
Result<HTTPResponse> HTTPGet(const std::string& url, const std::vector<std::string>& headers);

} // namespace brivane
