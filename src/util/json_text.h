#pragma once

#include <string>
#include <string_view>

namespace brivane {

// Makes JSON text from a peer (a chat service, an MCP child) decodable the way
// mainstream decoders read it: invalid UTF-8 bytes and \u escapes of lone UTF-16
// surrogates become U+FFFD. Encoders in the wild emit both (one service splits a
// surrogate pair across two chunks), and a strict decoder would reject the whole
// message. Everything else is left for the decoder to judge.
std::string SanitizeJSONText(std::string_view text);

} // namespace brivane
