#include "util/json_text.h"

namespace brivane {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD in UTF-8

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one
// (overlong forms, surrogates and values past U+10FFFF are invalid too).
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n;
  // lo and hi narrow the second byte: E0 needs at least A0 (no overlong forms), ED stops at 9F (no
  // surrogates), F0 needs at least 90, and F4 stops at 8F (nothing past U+10FFFF). C0, C1 and F5
  // and above are rejected as lead bytes.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; k++) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

// The value of the four hex digits at s[i], or -1.
int hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t k = i; k < i + 4; k++) {
    char c = s[k];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return -1;
    }
    v = v * 16 + d;
  }
  return v;
}

bool isHigh(int u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool isLow(int u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

} // namespace

std::string SanitizeJSONText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    // A backslash as the last byte falls through to the UTF-8 path and is copied as is.
    if (c == '\\' && i + 1 < s.size()) {
      // Copying any other escape as a pair keeps "\\" together, so the byte after it is never
      // taken as the start of an escape.
      if (s[i + 1] != 'u') {
        out.append(s.substr(i, 2));
        i += 2;
        continue;
      }
      int u = hex4(s, i + 2);
      if (u < 0 || (!isHigh(u) && !isLow(u))) {
        out.append(s.substr(i, 2)); // the decoder reports malformed escapes itself
        i += 2;
        continue;
      }
      if (isHigh(u) && i + 12 <= s.size() && s[i + 6] == '\\' && s[i + 7] == 'u' &&
          isLow(hex4(s, i + 8))) {
        out.append(s.substr(i, 12));
        i += 12;
        continue;
      }
      out.append("\\ufffd");
      i += 6;
      continue;
    }
    std::size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      // Only one byte is replaced per step, so a truncated E2 82 yields two U+FFFD characters.
      out.append(kReplacement);
      i += 1;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

} // namespace brivane
