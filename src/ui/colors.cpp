/*
 * Wraps text in bright foreground ANSI escapes, each followed by the reset code so colour never
 * spills into whatever is printed next; FormatPrompt builds the coloured user@host:model prompt
 * from these wrappers.
 */
#include "ui/colors.h"

namespace brivane {
namespace {

// Bright (90-97) foreground colours, then SGR reset.
constexpr std::string_view kReset = "\033[0m";

// Reserves the exact final length so the three appends allocate at most once.
std::string wrap(std::string_view prefix, std::string_view text) {
  std::string out;
  out.reserve(prefix.size() + text.size() + kReset.size());
  out.append(prefix).append(text).append(kReset);
  return out;
}

} // namespace

std::string ColorRed(std::string_view text) {
  return wrap("\033[91m", text);
}
std::string ColorGreen(std::string_view text) {
  return wrap("\033[92m", text);
}
std::string ColorYellow(std::string_view text) {
  return wrap("\033[93m", text);
}
std::string ColorBlue(std::string_view text) {
  return wrap("\033[94m", text);
}
std::string ColorMagenta(std::string_view text) {
  return wrap("\033[95m", text);
}
std::string ColorCyan(std::string_view text) {
  return wrap("\033[96m", text);
}
std::string ColorWhite(std::string_view text) {
  return wrap("\033[97m", text);
}

// Each coloured piece resets itself, so the plain ":" and " " between them appear in the
// terminal's default colour.
std::string FormatPrompt(std::string_view userName, std::string_view hostLabel,
                         std::string_view modelName) {
  // The colon and the blank before "> " stay uncoloured.
  return ColorGreen(userName) + ColorWhite("@") + ColorBlue(hostLabel) + ":" +
         ColorYellow(modelName) + " " + ColorWhite("> ");
}

} // namespace brivane
