/*
 * Decodes terminal input one byte at a time, keeping a pending UTF-8 character or a pending escape
 * sequence between calls. Input checks them in that order, so a byte that breaks a UTF-8 character
 * is read again as an escape or plain byte.
 */
#include "session/key_decoder.h"

#include "session/utf8.h"

namespace brivane {

namespace {
constexpr unsigned char kEsc = 0x1B;
constexpr std::size_t kMaxEscapeLength = 4;
} // namespace

std::optional<Key> KeyDecoder::Input(unsigned char byte) {
  if (utf8Need_ > 0) {
    // utf8Lo_ and utf8Hi_ bound only the next continuation byte: Utf8LeadRange may narrow the
    // first, later ones take 0x80 to 0xBF. Example: E4 B8 AD gives ((0x04 << 6 | 0x38) << 6) |
    // 0x2D = 0x4E2D.
    if (byte >= utf8Lo_ && byte <= utf8Hi_) {
      utf8Rune_ = (utf8Rune_ << 6) | (byte & 0x3F);
      utf8Lo_ = 0x80;
      utf8Hi_ = 0xBF;
      if (--utf8Need_ > 0) return std::nullopt;
      return Key{KeyKind::Char, utf8Rune_};
    }
    // The bytes so far were a broken character: drop them and read this byte
    // afresh, as a decoder restarting one byte later would.
    utf8Need_ = 0;
  }

  if (escapeLength_ > 0 || byte == kEsc) return escapeByte(byte);

  if (byte < 0x80) return asciiKey(byte);

  int length = 0;
  // A byte that cannot lead a character is dropped alone.
  if (!Utf8LeadRange(byte, length, utf8Lo_, utf8Hi_)) return std::nullopt;
  // Keeps the lead byte's payload bits: for a three-byte character, 0xFF >> 4 = 0x0F.
  utf8Rune_ = byte & (0xFF >> (length + 1));
  utf8Need_ = length - 1;
  return std::nullopt;
}

std::optional<Key> KeyDecoder::escapeByte(unsigned char byte) {
  escape_[escapeLength_++] = byte;
  // escape_[0] is the ESC itself, so the third byte is the one after "[".
  if (escapeLength_ == 3 && escape_[1] == '[') {
    escapeLength_ = 0;
    switch (byte) {
    case 'A':
      return Key{KeyKind::Up, byte};
    case 'B':
      return Key{KeyKind::Down, byte};
    case 'C':
      return Key{KeyKind::Right, byte};
    case 'D':
      return Key{KeyKind::Left, byte};
    case 'H':
      return Key{KeyKind::Home, byte};
    case 'F':
      return Key{KeyKind::End, byte};
    default:
      return std::nullopt;
    }
  }
  // Any other sequence is dropped once it reaches four bytes.
  if (static_cast<std::size_t>(escapeLength_) >= kMaxEscapeLength) escapeLength_ = 0;
  return std::nullopt;
}

std::optional<Key> KeyDecoder::asciiKey(unsigned char byte) {
  switch (byte) {
  case 0x01:
    return Key{KeyKind::CtrlA, byte};
  case 0x03:
    return Key{KeyKind::CtrlC, byte};
  case 0x05:
    return Key{KeyKind::CtrlE, byte};
  case 0x08:
  case 0x7F:
    return Key{KeyKind::Backspace, byte};
  case 0x09:
    return Key{KeyKind::Tab, byte};
  case 0x0D:
    return Key{KeyKind::Enter, byte};
  default:
    if (byte < 0x20) return Key{KeyKind::OtherControl, byte};
    return Key{KeyKind::Char, byte};
  }
}

} // namespace brivane
