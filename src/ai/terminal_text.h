#pragma once

#include "ssh/session_channel.h"

#include <string>
#include <string_view>

namespace brivane::ai_detail {

// Model text keeps "\n" in the context; the terminal needs CR LF.
inline std::string toTerminal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Write failures are the client's departure; the turn ends on its own.
inline void write(SessionChannel& channel, std::string_view text) {
  (void)channel.Write(text);
}

} // namespace brivane::ai_detail
