#pragma once

#include <string>
#include <string_view>

namespace brivane {

// The service's host name: lower case in the prompt, upper case in the SSH
// identification string.
inline constexpr std::string_view ServiceHostLabel = "brivane.chat";

std::string ColorRed(std::string_view text);
std::string ColorGreen(std::string_view text);
std::string ColorYellow(std::string_view text);
std::string ColorBlue(std::string_view text);
std::string ColorMagenta(std::string_view text);
std::string ColorCyan(std::string_view text);
std::string ColorWhite(std::string_view text);

// The input prompt: user@host:model> in colour, without a line end.
std::string FormatPrompt(std::string_view userName, std::string_view hostLabel,
                         std::string_view modelName);

} // namespace brivane
