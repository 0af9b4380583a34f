#include "util/utf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace brivane {
namespace {

const std::string kR = "\xEF\xBF\xBD"; // U+FFFD

// What the decoder reports for a byte string fed one byte at a time, with the
// end of input signalled at the end.
std::u32string decodeAll(std::string_view s) {
  Utf8Decoder dec;
  std::u32string out;
  for (char c : s) {
    auto step = dec.Feed(static_cast<unsigned char>(c));
    out.append(static_cast<std::size_t>(step.invalid), kRuneError);
    if (step.complete) out += step.rune;
  }
  if (dec.Finish()) out += kRuneError;
  return out;
}

TEST(Utf8Test, DecodesValidAndReplacesBrokenSequences) {
  struct Case {
    std::string in;
    std::u32string runes;
    std::string sanitized;
  };
  const Case cases[] = {
      {"", U"", ""},
      {"a中é😀", U"a中é😀", "a中é😀"},
      {"\xC2\x80\xF4\x8F\xBF\xBF", U"\u0080\U0010FFFF", "\xC2\x80\xF4\x8F\xBF\xBF"},
      {kR, U"\uFFFD", kR}, // a real U+FFFD is valid text
      {"a\xFF"
       "b",
       U"a\uFFFDb", "a" + kR + "b"},
      {"\x80", U"\uFFFD", kR},
      // A cut-short sequence is one replacement, and the byte that broke it counts anew.
      {"\xE4\xB8"
       "A",
       U"\uFFFDA", kR + "A"},
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", U"\uFFFD😀", kR + "😀"},
      {"\xE4\xB8", U"\uFFFD", kR},
      // Overlong forms, surrogates and values past U+10FFFF are refused at the
      // first byte that shows it, so each byte is its own replacement.
      {"\xC0\xAF", U"\uFFFD\uFFFD", kR + kR},
      {"\xE0\x80\xAF", U"\uFFFD\uFFFD\uFFFD", kR + kR + kR},
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD", kR + kR + kR},
      {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD", kR + kR + kR + kR},
      {"\xF5\xBF", U"\uFFFD\uFFFD", kR + kR},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeAll(c.in), c.runes) << "input: " << testing::PrintToString(c.in);
    EXPECT_EQ(SanitizeUTF8(c.in), c.sanitized) << "input: " << testing::PrintToString(c.in);
  }
}

TEST(Utf8Test, EverySplitOfMultiByteCharacters) {
  // Each character reports "need more" until its last byte, wherever reads end.
  const std::string text = "a中é😀\xEF\xBF\xBDz";
  const std::vector<std::size_t> ends = {1, 4, 6, 10, 13, 14}; // byte after each character
  Utf8Decoder dec;
  std::u32string runes;
  for (std::size_t i = 0; i < text.size(); i++) {
    auto step = dec.Feed(static_cast<unsigned char>(text[i]));
    bool isEnd = std::find(ends.begin(), ends.end(), i + 1) != ends.end();
    EXPECT_EQ(step.complete, isEnd) << "byte " << i;
    EXPECT_EQ(step.invalid, 0) << "byte " << i;
    EXPECT_EQ(dec.Pending(), !isEnd) << "byte " << i;
    if (step.complete) runes += step.rune;
  }
  EXPECT_EQ(runes, U"a中é😀\uFFFDz");

  for (std::size_t cut = 0; cut <= text.size(); cut++) {
    std::string_view head = std::string_view(text).substr(0, cut);
    std::size_t boundary = 0;
    for (std::size_t e : ends)
      if (e <= cut) boundary = e;
    SCOPED_TRACE(cut);
    EXPECT_EQ(ValidPrefixLength(head), boundary);
    EXPECT_EQ(IncompleteSuffixLength(head), cut - boundary);
    EXPECT_EQ(TruncateUTF8(text, cut), text.substr(0, boundary));
    // Held-back bytes joined to the next read decode to the original text.
    std::string joined = SanitizeUTF8(head.substr(0, boundary)) +
                         SanitizeUTF8(std::string(head.substr(boundary)) + text.substr(cut));
    EXPECT_EQ(joined, text);
  }
}

TEST(Utf8Test, IncompleteIsNotBroken) {
  struct Case {
    std::string in;
    std::size_t validPrefix, incompleteSuffix;
  };
  const Case cases[] = {
      {"ab\xE4\xB8", 2, 2},
      {"ab\xE4", 2, 1},
      {"\xF0\x9F\x98", 0, 3},
      {"ab\xE0\x80", 2, 0},
      {"a\x80", 1, 0},
      {"a\xFF"
       "b",
       1, 0},
      {"\xF4\x90", 0, 0},
      {"\xC3\xA9\x80", 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(ValidPrefixLength(c.in), c.validPrefix);
    EXPECT_EQ(IncompleteSuffixLength(c.in), c.incompleteSuffix);
  }
}

TEST(Utf8Test, HistoryCutKeepsWholeCharacters) {
  std::string chinese;
  for (int i = 0; i < 100; i++)
    chinese += "中"; // 300 bytes
  EXPECT_EQ(TruncateUTF8(chinese, 200).size(), 198u);
  EXPECT_EQ(TruncateUTF8(std::string(300, 'a'), 200).size(), 200u);
  EXPECT_EQ(TruncateUTF8("short", 200), "short");
  // A broken byte at the cut is not a character to protect: the cut stays.
  EXPECT_EQ(TruncateUTF8(std::string(199, 'a') + "\xFF\xFF", 200).size(), 200u);
}

TEST(Utf8Test, DisplayWidthCountsTwoAbove127) {
  EXPECT_EQ(DisplayWidth(std::u32string_view(U"ab")), 2u);
  EXPECT_EQ(DisplayWidth(std::u32string_view(U"a中é\u007F\u0080")), 8u);
  std::vector<char32_t> runes = {U'x', U'😀'};
  EXPECT_EQ(DisplayWidth(runes), 3u);
  EXPECT_EQ(DisplayWidth(std::string_view("a中é")), 5u);
  EXPECT_EQ(DisplayWidth(std::string_view("a\xFF")), 3u); // shown as U+FFFD
  EXPECT_EQ(DisplayWidth(std::string_view("")), 0u);
}

TEST(Utf8Test, AppendRuneRefusesNonCharacters) {
  std::string s;
  for (char32_t r : {U'A', U'é', U'中', U'😀'})
    AppendRune(s, r);
  EXPECT_EQ(s, "Aé中😀");
  s.clear();
  AppendRune(s, 0xD800);
  AppendRune(s, 0x110000);
  EXPECT_EQ(s, kR + kR);
}

} // namespace
} // namespace brivane
