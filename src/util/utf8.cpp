/*
 * Utf8Decoder is a small state machine. start classifies a lead byte, sets how many continuation
 * bytes follow and sets the allowed range of the next one. Feed checks each continuation byte
 * against that range and shifts six payload bits into the rune. The free functions run a decoder
 * over a whole string: ValidPrefixLength and IncompleteSuffixLength measure, TruncateUTF8 cuts,
 * DisplayWidth counts columns and SanitizeUTF8 rewrites. Each adds one U+FFFD per Step::invalid,
 * plus one more when Finish reports a pending sequence.
 */
#include "util/utf8.h"

namespace brivane {

namespace {
constexpr std::string_view kRuneErrorText = "\xEF\xBF\xBD";
} // namespace

// Every lead byte resets the next-byte range to 80..BF. Only E0, ED, F0 and F4 narrow it, and only
// for their first continuation byte, because Feed widens it back after accepting one.
Utf8Decoder::Step Utf8Decoder::start(unsigned char byte) {
  Step step;
  lo_ = 0x80;
  hi_ = 0xBF;
  if (byte < 0x80) {
    step.complete = true;
    step.rune = byte;
    return step;
  }
  if (byte >= 0xC2 && byte <= 0xDF) {
    need_ = 1;
    rune_ = byte & 0x1F;
  } else if (byte >= 0xE0 && byte <= 0xEF) {
    need_ = 2;
    rune_ = byte & 0x0F;
    if (byte == 0xE0) lo_ = 0xA0; // below is an overlong form
    if (byte == 0xED) hi_ = 0x9F; // above are UTF-16 surrogates
  } else if (byte >= 0xF0 && byte <= 0xF4) {
    need_ = 3;
    rune_ = byte & 0x07;
    if (byte == 0xF0) lo_ = 0x90; // below is an overlong form
    if (byte == 0xF4) hi_ = 0x8F; // above is past U+10FFFF
  } else {
    // A stray continuation byte, an overlong lead (C0, C1) or F5..FF.
    step.invalid = 1;
  }
  return step;
}

Utf8Decoder::Step Utf8Decoder::Feed(unsigned char byte) {
  if (need_ == 0) return start(byte);
  // Example: E0 then 80 is rejected because 80 is below A0. start then sees 80 as a stray byte
  // (invalid 1), and the increment makes it 2, the two U+FFFD the header describes.
  if (byte < lo_ || byte > hi_) {
    // The pending bytes are one broken sequence; this byte begins afresh.
    need_ = 0;
    Step step = start(byte);
    step.invalid++;
    return step;
  }
  rune_ = (rune_ << 6) | (byte & 0x3F);
  lo_ = 0x80;
  hi_ = 0xBF;
  // Three-byte example: E4 B8 AD gives 4, then (4<<6)|38 = 138, then (138<<6)|2D = 4E2D, returned
  // on the third byte.
  if (--need_ > 0) return Step{};
  Step step;
  step.complete = true;
  step.rune = rune_;
  return step;
}

bool Utf8Decoder::Finish() {
  bool owed = need_ != 0;
  need_ = 0;
  return owed;
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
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

// good moves only when a character completes, so an unfinished tail is left out: "ab\xE4\xB8"
// gives 2.
std::size_t ValidPrefixLength(std::string_view s) {
  Utf8Decoder dec;
  std::size_t good = 0;
  for (std::size_t i = 0; i < s.size(); i++) {
    auto step = dec.Feed(static_cast<unsigned char>(s[i]));
    if (step.invalid) break;
    if (step.complete) good = i + 1;
  }
  return good;
}

// Looks back at most three bytes, because a lead followed by three continuations is already whole.
// For "a\xE4\xB8": k=1 sees a continuation, k=2 finds lead E4, and both fed bytes still need more,
// so the result is 2. A tail that completes or breaks gives 0.
std::size_t IncompleteSuffixLength(std::string_view s) {
  for (std::size_t k = 1; k <= 3 && k <= s.size(); k++) {
    auto b = static_cast<unsigned char>(s[s.size() - k]);
    if (b >= 0x80 && b <= 0xBF) continue; // continuation: the lead is further back
    if (b < 0xC0) return 0;               // ASCII ends the text cleanly
    Utf8Decoder dec;
    for (std::size_t i = s.size() - k; i < s.size(); i++) {
      if (!dec.Feed(static_cast<unsigned char>(s[i])).needMore()) return 0;
    }
    return k;
  }
  return 0;
}

std::string_view TruncateUTF8(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  std::string_view cut = s.substr(0, maxBytes);
  // maxBytes may split a character; dropping its unfinished start (0 to 3 bytes) puts the cut on a
  // boundary.
  return cut.substr(0, cut.size() - IncompleteSuffixLength(cut));
}

std::size_t DisplayWidth(std::span<const char32_t> runes) {
  std::size_t width = 0;
  for (char32_t r : runes)
    width += r > 127 ? 2 : 1;
  return width;
}

std::size_t DisplayWidth(std::string_view text) {
  Utf8Decoder dec;
  std::size_t width = 0;
  for (char c : text) {
    auto step = dec.Feed(static_cast<unsigned char>(c));
    // Each owed U+FFFD counts 2 columns, the same as any code point above 127.
    width += 2 * static_cast<std::size_t>(step.invalid);
    if (step.complete) width += step.rune > 127 ? 2 : 1;
  }
  if (dec.Finish()) width += 2;
  return width;
}

std::string SanitizeUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  Utf8Decoder dec;
  for (char c : s) {
    auto step = dec.Feed(static_cast<unsigned char>(c));
    for (int k = 0; k < step.invalid; k++)
      out += kRuneErrorText;
    if (step.complete) AppendRune(out, step.rune);
  }
  // A sequence still pending at the end owes one more U+FFFD.
  if (dec.Finish()) out += kRuneErrorText;
  return out;
}

} // namespace brivane
