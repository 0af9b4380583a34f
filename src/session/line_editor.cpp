/*
 * Keeps the edited line as code points with a cursor between 0 and the rune count, and redraws it
 * by rewriting the whole terminal line. CommandHistory holds at most maxCommandHistory lines with
 * a browsing position. handleTabCompletion cycles through the commands that match a "/" prefix,
 * keeping its progress in TabCompletionState between Tab presses.
 */
#include "session/line_editor.h"

#include "session/commands.h"
#include "session/terminal.h"
#include "session/utf8.h"

namespace brivane {

void InputState::InsertRune(char32_t r) {
  // No bound check: this relies on cursor_ never exceeding runes_.size(), which every method here
  // keeps.
  runes_.insert(runes_.begin() + static_cast<std::ptrdiff_t>(cursor_), r);
  ++cursor_;
}

void InputState::DeleteRune() {
  if (cursor_ == 0) return;
  runes_.erase(runes_.begin() + static_cast<std::ptrdiff_t>(cursor_ - 1));
  --cursor_;
}

void InputState::MoveCursorLeft() {
  if (cursor_ > 0) --cursor_;
}

void InputState::MoveCursorRight() {
  if (cursor_ < runes_.size()) ++cursor_;
}

void InputState::MoveCursorToStart() {
  cursor_ = 0;
}
void InputState::MoveCursorToEnd() {
  cursor_ = runes_.size();
}

void InputState::SetText(std::string_view text) {
  runes_ = DecodeUtf8(text);
  cursor_ = runes_.size();
}

void InputState::Clear() {
  runes_.clear();
  cursor_ = 0;
}

std::string InputState::String() const {
  return EncodeUtf8(runes_);
}

// Sums columns from index from to the end: for "a", U+4E2D, "b" from 1 the width is 2 + 1 = 3.
int calculateDisplayWidth(const std::vector<char32_t>& runes, std::size_t from) {
  int width = 0;
  for (std::size_t i = from; i < runes.size(); ++i)
    width += runeColumns(runes[i]);
  return width;
}

void CommandHistory::AddCommand(const std::string& line) {
  if (line.empty()) return;
  // A line equal to the newest entry is not stored again, though browsing still resets; the 101st
  // distinct line drops the oldest.
  if (commands_.empty() || commands_.back() != line) {
    commands_.push_back(line);
    if (commands_.size() > maxCommandHistory) commands_.erase(commands_.begin());
  }
  position_ = -1;
}

// The first Up shows the newest entry; further Ups stop at the oldest and keep returning it.
std::string CommandHistory::GetPrevious() {
  if (commands_.empty()) return "";
  if (position_ == -1) {
    position_ = static_cast<int>(commands_.size()) - 1;
  } else if (position_ > 0) {
    --position_;
  }
  return commands_[static_cast<std::size_t>(position_)];
}

// Down past the newest entry leaves browsing and gives an empty line, as does Down when not
// browsing.
std::string CommandHistory::GetNext() {
  if (commands_.empty() || position_ == -1) return "";
  if (position_ < static_cast<int>(commands_.size()) - 1) {
    ++position_;
    return commands_[static_cast<std::size_t>(position_)];
  }
  position_ = -1;
  return "";
}

void clearCurrentLine(SessionChannel& channel, const InputState& state, std::string_view prompt) {
  (void)channel.Write("\r");
  (void)channel.Write(kEraseToLineEnd);
  (void)channel.Write(prompt);
  if (state.empty()) return;
  (void)channel.Write(state.String());
  // Moves back by the columns after the cursor: with "ab" plus U+4E2D and the cursor at 1, back is
  // 1 + 2 = 3.
  int back = calculateDisplayWidth(state.runes(), state.cursor());
  for (int i = 0; i < back; ++i)
    (void)channel.Write(kCursorLeft);
}

void refreshLine(SessionChannel& channel, const InputState& state, std::string_view prompt) {
  clearCurrentLine(channel, state, prompt);
}

void handleTabCompletion(SessionChannel& channel, InputState& state, TabCompletionState& completion,
                         std::string_view prompt) {
  std::string text = state.String();
  // A new cycle starts when none is active or the line no longer equals the prefix it began with.
  if (!completion.active || completion.prefix != text) {
    completion.prefix = text;
    completion.matches = getCommandMatches(text);
    completion.nextIndex = 0;
    completion.active = true;
    if (completion.matches.empty()) return;
    // A single match is completed with a trailing space and ends the cycle at once.
    if (completion.matches.size() == 1) {
      state.SetText(completion.matches[0] + " ");
      refreshLine(channel, state, prompt);
      completion.active = false;
      return;
    }
  }
  // Reached with an active cycle of at most one match; nothing changes then.
  if (completion.matches.size() < 2) return;
  state.SetText(completion.matches[completion.nextIndex]);
  refreshLine(channel, state, prompt);
  // Wraps around: with three matches Tab shows indexes 0, 1, 2, then 0 again.
  completion.nextIndex = (completion.nextIndex + 1) % completion.matches.size();
}

} // namespace brivane
