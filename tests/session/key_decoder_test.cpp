#include "session/key_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brivane {
namespace {

// Keys as short text so a table row reads like what a user pressed.
std::string describe(const Key& k) {
  switch (k.kind) {
  case KeyKind::Char:
    return "'" + std::to_string(static_cast<unsigned>(k.rune)) + "'";
  case KeyKind::Up:
    return "Up";
  case KeyKind::Down:
    return "Down";
  case KeyKind::Right:
    return "Right";
  case KeyKind::Left:
    return "Left";
  case KeyKind::Home:
    return "Home";
  case KeyKind::End:
    return "End";
  case KeyKind::CtrlA:
    return "^A";
  case KeyKind::CtrlC:
    return "^C";
  case KeyKind::CtrlE:
    return "^E";
  case KeyKind::Backspace:
    return "BS";
  case KeyKind::Tab:
    return "Tab";
  case KeyKind::Enter:
    return "Enter";
  case KeyKind::OtherControl:
    return "ctl" + std::to_string(static_cast<unsigned>(k.rune));
  }
  return "?";
}

std::string decode(KeyDecoder& d, std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    if (auto k = d.Input(static_cast<unsigned char>(c))) out += describe(*k) + " ";
  }
  return out;
}

TEST(KeyDecoder, DecodesTerminalInput) {
  struct {
    std::string bytes;
    std::string keys;
  } cases[] = {
      {"ab", "'97' '98' "},
      {"\x01\x03\x05\x08\x7f\t\r", "^A ^C ^E BS BS Tab Enter "},
      {std::string("\n\x04\x00", 3), "ctl10 ctl4 ctl0 "},
      {"\x1b[A\x1b[B\x1b[C\x1b[D", "Up Down Right Left "},
      {"\x1b[H\x1b[F", "Home End "},
      // Delete: the sequence ends at its third byte, the tilde is typed.
      {"\x1b[3~", "'126' "},
      // An unknown third byte names no key and ends the sequence.
      {"\x1b[Zx", "'120' "},
      // ESC and a byte other than "[": four bytes dropped, then decoding resumes.
      {"\x1bOHxy", "'121' "},
      {"\x1b\x1b[Ax", "'120' "},
      // UTF-8: two-, three- and four-byte characters.
      {"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", "'233' '20013' '128512' "},
      // Malformed bytes are dropped one at a time; good bytes after them survive.
      {"\xff"
       "a",
       "'97' "},
      {"\xe4\xb8"
       "a",
       "'97' "},
      {"\xe4\x1b[A", "Up "},
      {"\xe0\x80\x80z", "'122' "},     // overlong
      {"\xed\xa0\x80z", "'122' "},     // surrogate
      {"\xf4\x90\x80\x80z", "'122' "}, // beyond U+10FFFF
      {"\x80\xbf"
       "b",
       "'98' "}, // stray continuation bytes
      // The escape collects raw bytes, so a character after ESC "[" is eaten.
      {"\x1b[\xe4\xb8\xad", ""},
  };
  for (const auto& c : cases) {
    KeyDecoder d;
    EXPECT_EQ(decode(d, c.bytes), c.keys) << "bytes: " << ::testing::PrintToString(c.bytes);
    EXPECT_FALSE(d.Pending()) << ::testing::PrintToString(c.bytes);
  }
}

TEST(KeyDecoder, KeepsIncompleteInputAcrossCalls) {
  KeyDecoder d;
  EXPECT_EQ(decode(d, "\x1b["), "");
  EXPECT_TRUE(d.Pending());
  EXPECT_EQ(decode(d, "D"), "Left ");
  EXPECT_EQ(decode(d, "\xe4\xb8"), "");
  EXPECT_TRUE(d.Pending());
  EXPECT_EQ(decode(d, "\xad"), "'20013' ");
  EXPECT_FALSE(d.Pending());
}

} // namespace
} // namespace brivane
