#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace brivane {

enum class KeyKind {
  Char,         // a printable character (0x20 and above, Backspace's 0x7F excepted)
  Up,           // ESC [ A
  Down,         // ESC [ B
  Right,        // ESC [ C
  Left,         // ESC [ D
  Home,         // ESC [ H
  End,          // ESC [ F
  CtrlA,        // 0x01
  CtrlC,        // 0x03
  CtrlE,        // 0x05
  Backspace,    // 0x08 or 0x7F
  Tab,          // 0x09
  Enter,        // 0x0D (carriage return; line feed does not submit)
  OtherControl, // any other byte below 0x20 (Ctrl+D, line feed, ...)
};

struct Key {
  KeyKind kind;
  char32_t rune = 0; // the character for Char, the byte for the control keys
};

// Turns the bytes a terminal sends into keys, one byte at a time, so that a
// key split across reads is still recognised.
//
// Escape sequences: after ESC the decoder collects bytes; three bytes that
// begin ESC "[" end the sequence and name a key by their third byte (an
// unknown third byte names none), otherwise the sequence ends after four bytes,
// which are all dropped. So the Delete key's ESC "[" "3" "~" ends at "3" and
// its "~" arrives as a character, and ESC followed by anything but "[" swallows
// the next three bytes.
//
// Characters are UTF-8; a malformed byte is dropped alone and decoding goes on
// at the next byte.
class KeyDecoder {
public:
  // At most one key per byte.
  std::optional<Key> Input(unsigned char byte);

  // True while an escape sequence or a multi-byte character is incomplete.
  bool Pending() const { return escapeLength_ > 0 || utf8Need_ > 0; }

private:
  std::optional<Key> escapeByte(unsigned char byte);
  static std::optional<Key> asciiKey(unsigned char byte);

  unsigned char escape_[4] = {};
  int escapeLength_ = 0;

  char32_t utf8Rune_ = 0;
  int utf8Need_ = 0; // continuation bytes still expected
  unsigned char utf8Lo_ = 0x80, utf8Hi_ = 0xBF;
};

} // namespace brivane
