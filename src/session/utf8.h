#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brivane {

// What a malformed byte decodes to.
inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;
  std::size_t size; // bytes consumed; 1 for a malformed or incomplete sequence
};

// Decodes the character at the start of text. A malformed or incomplete
// sequence (overlong forms, surrogates, code points past U+10FFFF included)
// gives the replacement character with size 1, so callers skip one byte.
// Empty text gives the replacement character with size 0.
DecodedRune DecodeRune(std::string_view text);

// The valid byte range of the second byte after each lead byte; later
// continuation bytes are always 0x80..0xBF. Returns false for a byte that
// cannot start a multi-byte character.
bool Utf8LeadRange(unsigned char lead, int& length, unsigned char& lo, unsigned char& hi);

void AppendUtf8(std::string& out, char32_t rune);
std::string EncodeUtf8(const std::vector<char32_t>& runes);
std::vector<char32_t> DecodeUtf8(std::string_view text);

// White space as terminals and users mean it: ASCII blanks and the Unicode
// space characters.
bool IsSpaceRune(char32_t r);

// The text without white space at either end.
std::string TrimSpace(std::string_view text);

// The words of text, split at runs of white space.
std::vector<std::string> SplitFields(std::string_view text);

} // namespace brivane
