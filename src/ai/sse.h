#pragma once

#include "ai/chat_types.h"
#include "util/error.h"
#include "util/json_text.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brivane {

// One thing a chat stream yields: a decoded chunk, its normal end, or a failure.
struct StreamEvent {
  enum class Kind { Chunk, End, Fail };
  Kind kind = Kind::Chunk;
  ChatChunk chunk;
  Error error; // Fail only
};

// Turns the bytes of a streamed chat answer into events. Bytes may arrive split
// anywhere (inside a line, a UTF-8 character or a JSON escape): only whole lines
// are decoded. Accepts LF, CR LF and CR line ends, "data:" with or without
// blanks, comment and event:/id:/retry: lines. After End or Fail it ignores
// further input.
class SSEDecoder {
public:
  // Consecutive lines without data that a stream may send before it is given up.
  static constexpr int kMaxNonDataLines = 300;
  // A line longer than this is not a chunk any service sends; it fails the stream
  // rather than growing without bound.
  static constexpr std::size_t kMaxLineBytes = 8 << 20;

  // Appends the events completed by these bytes.
  void Feed(std::string_view bytes, std::vector<StreamEvent>& out);
  // The body ended: a last line without a line end is still decoded, then End
  // (unless the stream already ended).
  void Finish(std::vector<StreamEvent>& out);
  bool Finished() const { return finished_; }

private:
  void line(std::string_view line, std::vector<StreamEvent>& out);
  void fail(std::string message, std::vector<StreamEvent>& out);

  std::string partial_;
  bool afterCR_ = false;
  int nonDataLines_ = 0;
  bool finished_ = false;
};

// Decodes one chunk's JSON text. A JSON object with a non-null "error" member is
// an error reported by the service.
Result<ChatChunk> DecodeChatChunk(std::string_view json);

// Chunks go through SanitizeJSONText (util/json_text.h) before decoding.

} // namespace brivane
