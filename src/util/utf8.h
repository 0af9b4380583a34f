#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace brivane {

// What a broken UTF-8 sequence turns into.
inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes UTF-8 one byte at a time, so key input and streamed text can be fed as
// they arrive without caring where a read ended. A broken sequence counts as one
// U+FFFD per maximal ill-formed subpart (the Unicode practice also used by
// browsers): "\xE4\xB8A" is one U+FFFD then "A"; "\xE0\x80" is two.
class Utf8Decoder {
public:
  struct Step {
    int invalid = 0;       // U+FFFD owed, before `rune` when there is one (0 to 2)
    bool complete = false; // `rune` holds a whole character
    char32_t rune = 0;
    bool needMore() const { return invalid == 0 && !complete; }
  };

  Step Feed(unsigned char byte);
  // Ends the input: true when an unfinished sequence was pending (one U+FFFD owed).
  bool Finish();
  bool Pending() const { return need_ != 0; }
  void Reset() { need_ = 0; }

private:
  Step start(unsigned char byte);

  char32_t rune_ = 0;
  int need_ = 0;                        // continuation bytes still expected
  unsigned char lo_ = 0x80, hi_ = 0xBF; // range of the next byte
};

// Appends r as UTF-8; surrogates and values past U+10FFFF become U+FFFD.
void AppendRune(std::string& out, char32_t r);

// Bytes from the start of s that form whole, valid characters, up to the first
// broken or unfinished sequence.
std::size_t ValidPrefixLength(std::string_view s);

// Length of an unfinished but so far valid sequence at the end of s (0 to 3):
// the bytes to hold back until the next read completes them.
std::size_t IncompleteSuffixLength(std::string_view s);

// At most maxBytes of s, cut back to a character boundary so that no character
// is split in two.
std::string_view TruncateUTF8(std::string_view s, std::size_t maxBytes);

// Terminal columns as the line editor counts them: 2 for every code point above
// 127, 1 for the others. The text form counts a broken sequence as U+FFFD.
std::size_t DisplayWidth(std::span<const char32_t> runes);
std::size_t DisplayWidth(std::string_view text);

// s with every broken sequence replaced by U+FFFD; valid text is unchanged.
std::string SanitizeUTF8(std::string_view s);

} // namespace brivane
