#pragma once

#include "ssh/session_channel.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brivane {

// The line being edited.
class InputState {
public:
  void InsertRune(char32_t r);
  void DeleteRune(); // the rune before the cursor
  void MoveCursorLeft();
  void MoveCursorRight();
  void MoveCursorToStart();
  void MoveCursorToEnd();
  void SetText(std::string_view text); // cursor at the end
  void Clear();
  std::string String() const;

  const std::vector<char32_t>& runes() const { return runes_; }
  std::size_t cursor() const { return cursor_; }
  bool empty() const { return runes_.empty(); }

private:
  std::vector<char32_t> runes_;
  std::size_t cursor_ = 0;
};

inline InputState NewInputState() {
  return {};
}

// Terminal columns of runes: the editor does not know real glyph widths, so
// everything beyond ASCII counts as a wide (two-column) character.
int calculateDisplayWidth(const std::vector<char32_t>& runes, std::size_t from = 0);
inline int runeColumns(char32_t r) {
  return r >= 128 ? 2 : 1;
}

inline constexpr std::size_t maxCommandHistory = 100;

// The session's submitted lines, browsed with Up and Down.
class CommandHistory {
public:
  void AddCommand(const std::string& line);
  std::string GetPrevious();
  std::string GetNext();

  const std::vector<std::string>& commands() const { return commands_; }
  int position() const { return position_; }

private:
  std::vector<std::string> commands_; // oldest first
  int position_ = -1;                 // -1 when not browsing
};

inline CommandHistory NewCommandHistory() {
  return {};
}

struct TabCompletionState {
  bool active = false;
  std::string prefix;
  std::vector<std::string> matches;
  std::size_t nextIndex = 0;
};

// Redraws the whole line: carriage return, erase, prompt, text, then one
// cursor-left per column between the cursor and the end. Each piece is a
// write of its own.
void clearCurrentLine(SessionChannel& channel, const InputState& state, std::string_view prompt);
void refreshLine(SessionChannel& channel, const InputState& state, std::string_view prompt);

// Tab on a line that begins with "/".
void handleTabCompletion(SessionChannel& channel, InputState& state, TabCompletionState& completion,
                         std::string_view prompt);

} // namespace brivane
