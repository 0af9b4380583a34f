#pragma once

#include <string_view>

namespace brivane {

// The ANSI sequences the session writes; terminals since the VT100 know them.
inline constexpr std::string_view kEraseToLineEnd = "\033[K"; // EL: erase from cursor to end
inline constexpr std::string_view kCursorLeft = "\033[D";     // CUB: one column left
inline constexpr std::string_view kCursorRight = "\033[C";    // CUF: one column right
inline constexpr std::string_view kClearScreenHome = "\033[2J\033[H"; // ED 2 + CUP: blank, top left
inline constexpr std::string_view kCRLF = "\r\n"; // no line discipline on the PTY: we send both

} // namespace brivane
