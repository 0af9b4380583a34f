/*
 * Decodes and encodes UTF-8 one character at a time, and builds white-space trimming and word
 * splitting on that decoder. DecodeRune checks each sequence against the byte ranges from
 * Utf8LeadRange. DecodeUtf8, TrimSpace and SplitFields therefore all advance by its size and step
 * over a malformed byte one at a time. AppendUtf8 turns code points that no UTF-8 sequence may
 * carry into the replacement character before encoding.
 */
#include "session/utf8.h"

namespace brivane {

bool Utf8LeadRange(unsigned char lead, int& length, unsigned char& lo, unsigned char& hi) {
  lo = 0x80;
  hi = 0xBF;
  // 0xC0 and 0xC1 fall outside this range because they could only start overlong two-byte forms of
  // ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) lo = 0xA0; // shorter forms are overlong
    if (lead == 0xED) hi = 0x9F; // 0xED 0xA0.. are UTF-16 surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F; // beyond U+10FFFF
  } else {
    return false;
  }
  return true;
}

DecodedRune DecodeRune(std::string_view text) {
  if (text.empty()) return {kReplacementChar, 0};
  auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return {b0, 1};
  int length = 0;
  unsigned char lo = 0, hi = 0;
  if (!Utf8LeadRange(b0, length, lo, hi) || text.size() < static_cast<std::size_t>(length))
    return {kReplacementChar, 1};
  // Keeps only the payload bits of the lead byte. For length 3 the mask is 0xFF >> 4 = 0x0F, so
  // 0xE2 0x82 0xAC gives 2, then 130, then 0x20AC.
  char32_t rune = b0 & (0xFF >> (length + 1));
  for (int i = 1; i < length; ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < lo || b > hi) return {kReplacementChar, 1};
    // Only the second byte has the narrowed range; every later byte goes back to 0x80..0xBF.
    lo = 0x80;
    hi = 0xBF;
    rune = (rune << 6) | (b & 0x3F);
  }
  return {rune, static_cast<std::size_t>(length)};
}

void AppendUtf8(std::string& out, char32_t r) {
  // Surrogates and values past U+10FFFF have no UTF-8 form, so they are written as U+FFFD.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementChar;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string EncodeUtf8(const std::vector<char32_t>& runes) {
  std::string out;
  // This reserves one byte per rune as a lower bound; multi-byte runes grow the string further.
  out.reserve(runes.size());
  for (char32_t r : runes)
    AppendUtf8(out, r);
  return out;
}

std::vector<char32_t> DecodeUtf8(std::string_view text) {
  std::vector<char32_t> out;
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    out.push_back(d.rune);
    // The text is not empty here, so the size is at least 1 and the loop always ends.
    text.remove_prefix(d.size);
  }
  return out;
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
  case ' ':
  case '\t':
  case '\n':
  case '\v':
  case '\f':
  case '\r':
  case 0x85:
  case 0xA0:
  case 0x1680:
  case 0x2028:
  case 0x2029:
  case 0x202F:
  case 0x205F:
  case 0x3000:
    return true;
  default:
    return r >= 0x2000 && r <= 0x200A;
  }
}

std::string TrimSpace(std::string_view text) {
  // Byte offsets of the first and past the last non-blank character; malformed
  // bytes inside are kept as they are.
  std::size_t first = text.size(), last = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    DecodedRune d = DecodeRune(text.substr(pos));
    if (!IsSpaceRune(d.rune)) {
      // first stays at text.size() until a non-blank is seen, and that value doubles as the
      // all-blank marker tested below.
      if (first == text.size()) first = pos;
      last = pos + d.size;
    }
    pos += d.size;
  }
  // Empty or all-blank text gives an empty string. For example, "  a b " gives first 2 and last 5,
  // so the result is "a b".
  if (first == text.size()) return {};
  return std::string(text.substr(first, last - first));
}

std::vector<std::string> SplitFields(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    if (IsSpaceRune(d.rune)) {
      // A run of blanks pushes at most one word, so leading, trailing and repeated blanks give no
      // empty fields; clear() makes the moved-from string usable again.
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
    } else {
      // Appends the raw bytes, so a malformed byte stays in the word unchanged.
      word.append(text.substr(0, d.size));
      inWord = true;
    }
    text.remove_prefix(d.size);
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

} // namespace brivane
