/*
 * Implements Go-style printf formatting over FmtArg values. SprintfArgs scans the format, parses
 * flags, width and precision (also from "*" arguments) into a Spec, and passes each verb with its
 * argument to formatOne. formatOne dispatches on the argument's kind to the integer, float, string
 * and quoting helpers, then sizes the text through pad. A verb that does not fit its argument
 * prints a %!verb(type=value) marker through badVerb, which formats the value again with a plain
 * %v; lists and structs recurse element by element with the same Spec.
 */
#include "util/format.h"

#include "util/utf8.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace brivane {

// Each string becomes an unnamed element, so lists share fields_ and the recursion in formatOne
// with structs.
FmtArg::FmtArg(const std::vector<std::string>& list) : kind_(Kind::List), type_("[]string") {
  for (const auto& s : list)
    fields_.emplace_back(std::string(), FmtArg(s));
}

// Fills the members one by one from a nil default, since no constructor sets the Struct kind; the
// numeric members stay zero.
FmtArg FmtArg::Struct(std::string typeName, std::vector<std::pair<std::string, FmtArg>> fields) {
  FmtArg a;
  a.kind_ = Kind::Struct;
  a.type_ = std::move(typeName);
  a.fields_ = std::move(fields);
  return a;
}

namespace {

// Go refuses widths and precisions beyond this; a longer number is taken as a
// broken directive rather than a request for a huge allocation.
constexpr int kMaxNumber = 1000000;

// One parsed directive; width and precision are -1 when not given. The parser keeps zero false
// whenever minus is set.
struct Spec {
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  bool plusV = false; // %+v: field names, not a sign
  int width = -1;
  int precision = -1;
  char verb = 0;
};

// Counts characters by skipping UTF-8 continuation bytes (10xxxxxx): "é" (0xC3 0xA9) counts as 1.
std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) n++;
  return n;
}

// Cuts s to at most n characters, as precision does for %s.
std::string_view truncateRunes(std::string_view s, int n) {
  if (n < 0) return s;
  std::size_t count = 0;
  // Returns at the byte where character n+1 starts: n=2 on "héllo" reaches the lead byte 'l' at
  // i=3 with count 2 and returns "hé".
  for (std::size_t i = 0; i < s.size(); i++) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == static_cast<std::size_t>(n)) return s.substr(0, i);
      count++;
    }
  }
  return s;
}

// Pads body to the width, counted in characters. Zeros go after the sign.
void pad(std::string& out, std::string_view body, const Spec& sp, bool zeroAllowed) {
  // Width is compared with characters, not bytes, so multi-byte text gets the same fill as ASCII.
  std::size_t len = runeCount(body);
  if (sp.width < 0 || len >= static_cast<std::size_t>(sp.width)) {
    out += body;
    return;
  }
  std::size_t fill = static_cast<std::size_t>(sp.width) - len;
  if (sp.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (sp.zero && zeroAllowed) {
    // "-42" with %06d-style zero fill becomes "-" + "000" + "42" = "-00042", keeping the sign in
    // front.
    std::size_t signLen =
        (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out += body.substr(0, signLen);
    out.append(fill, '0');
    out += body.substr(signLen);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

// Go writes at least two exponent digits, with a sign: 1e+06, 1.5e-07.
std::string goExponent(std::string s) {
  auto e = s.find_first_of("eE");
  if (e == std::string::npos) return s;
  // The exponent is rebuilt with an explicit sign and two to three digits: "1e6" gives rest "6",
  // sign '+', and then "1e+06".
  std::string mant = s.substr(0, e + 1);
  std::string rest = s.substr(e + 1);
  char sign = '+';
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    sign = rest[0];
    rest = rest.substr(1);
  }
  // Leading zeros are dropped only down to two digits, so "1e-007" becomes "1e-07" and a
  // three-digit exponent stays whole.
  while (rest.size() > 2 && rest[0] == '0')
    rest.erase(0, 1);
  if (rest.size() < 2) rest.insert(0, 2 - rest.size(), '0');
  return mant + sign + rest;
}

std::string nonFinite(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

// The shortest digits that read back exactly, in %e form when the exponent is
// below -4 or at least 6 (Go's %v and %g without precision).
std::string floatShortest(double v, bool single) {
  // to_chars without precision gives the shortest round-trip digits; the float cast makes 0.1f
  // print as 0.1.
  if (!std::isfinite(v)) return nonFinite(v);
  char buf[64];
  auto toChars = [&](std::chars_format f) {
    auto r = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), f)
                    : std::to_chars(buf, buf + sizeof buf, v, f);
    return std::string(buf, r.ptr);
  };
  std::string sci = toChars(std::chars_format::scientific);
  // The scientific form always has an 'e' for a finite value; its exponent picks the form:
  // 1234567.0 gives exp 6 and stays "1.234567e+06", while 0.001 gives exp -3 and prints fixed as
  // "0.001".
  int exp = std::atoi(sci.c_str() + sci.find('e') + 1);
  if (exp < -4 || exp >= 6) return goExponent(sci);
  return toChars(std::chars_format::fixed);
}

std::string floatWith(double v, char verb, int precision, bool single) {
  if (!std::isfinite(v)) return nonFinite(v);
  // Without precision, %g and %G take the shortest form and the other verbs default to six digits.
  if (precision < 0) {
    if (verb == 'g' || verb == 'G') {
      std::string s = floatShortest(v, single);
      if (verb == 'G')
        for (auto& c : s)
          c = c == 'e' ? 'E' : c;
      return s;
    }
    precision = 6;
  }
  // Builds the printf format at run time, e.g. "%.*e" for verb 'e'; 'F' is written as 'f'.
  const char fmt[] = {'%', '.', '*', verb == 'F' ? 'f' : verb, '\0'};
  // The first call only measures; the second writes into the sized string, whose terminator slot
  // takes snprintf's trailing NUL.
  int n = std::snprintf(nullptr, 0, fmt, precision, v);
  std::string s(static_cast<std::size_t>(n), '\0');
  std::snprintf(s.data(), s.size() + 1, fmt, precision, v);
  return goExponent(s);
}

// The character at s[i] and its length; a broken sequence gives length 1 and
// no character, as Go's range over a string does.
std::pair<std::optional<char32_t>, std::size_t> runeAt(std::string_view s, std::size_t i) {
  // Bytes are fed one at a time until the decoder reports a complete character (its byte length is
  // returned) or an invalid step; running off the end of s also counts as broken.
  Utf8Decoder dec;
  for (std::size_t k = i; k < s.size(); k++) {
    auto step = dec.Feed(static_cast<unsigned char>(s[k]));
    if (step.invalid) break;
    if (step.complete) return {step.rune, k - i + 1};
  }
  return {std::nullopt, 1};
}

// Go's strconv.Quote: printable characters as they are, the rest escaped.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    auto [rune, len] = runeAt(s, i);
    // A broken byte becomes \xNN on its own and decoding resumes at the next byte.
    if (!rune) {
      out += Sprintf("\\x%02x", static_cast<unsigned char>(s[i]));
      i += len;
      continue;
    }
    char32_t r = *rune;
    i += len;
    switch (r) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\a':
      out += "\\a";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\v':
      out += "\\v";
      break;
    default:
      if (r < 0x20 || r == 0x7f)
        out += Sprintf("\\x%02x", static_cast<unsigned>(r));
      else if (r >= 0x80 && r < 0xA0)
        out += Sprintf("\\u%04x", static_cast<unsigned>(r));
      else
        AppendRune(out, r);
    }
  }
  return out + "\"";
}

std::string hexOf(std::string_view s, bool upper) {
  // Two digits per byte, high nibble first: "Hi" gives "4869".
  const char* d = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Sign and absolute value kept apart, so one digit path serves both signed and unsigned arguments.
struct Magnitude {
  bool negative = false;
  std::uint64_t value = 0;
};

Magnitude magnitudeOf(const FmtArg& a) {
  if (a.kind() == FmtArg::Kind::Int) {
    std::int64_t v = a.intValue();
    // Negation in unsigned arithmetic turns INT64_MIN into 9223372036854775808 without signed
    // overflow.
    return {v < 0, v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v)};
  }
  return {false, a.uintValue()};
}

// An integer as Go's fmtInteger writes it: precision is the least number of
// digits; the zero flag without precision fills the width with zeros.
std::string intText(const FmtArg& a, const Spec& sp, int base, bool upper) {
  Magnitude m = magnitudeOf(a);
  char buf[80];
  auto r = std::to_chars(buf, buf + sizeof buf, m.value, base);
  std::string digits(buf, r.ptr);
  if (upper)
    for (auto& c : digits)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string sign = m.negative ? "-" : sp.plus ? "+" : sp.space ? " " : "";
  int prec = sp.precision;
  // %08d of -42: prec becomes 8 - 1 = 7, digits "0000042", result "-0000042", which is already 8
  // wide, so pad adds nothing.
  if (prec < 0 && sp.zero && !sp.minus && sp.width > 0)
    prec = sp.width - static_cast<int>(sign.size());
  // An explicit precision of 0 prints no digits for zero: %.0d of 0 gives an empty body.
  if (sp.precision == 0 && m.value == 0) digits.clear();
  if (prec > 0 && digits.size() < static_cast<std::size_t>(prec))
    digits.insert(0, static_cast<std::size_t>(prec) - digits.size(), '0');
  std::string prefix;
  if (sp.sharp) {
    if (base == 16) prefix = upper ? "0X" : "0x";
    // The octal prefix is skipped when precision already put a leading 0 there.
    if (base == 8 && (digits.empty() || digits[0] != '0')) prefix = "0";
    if (base == 2) prefix = "0b";
  }
  return sign + prefix + digits;
}

std::string quoteRune(char32_t r) {
  // A single quote must be escaped inside '...' and a double quote need not be, the reverse of
  // quote's rules.
  if (r == '\'') return "'\\''";
  if (r == '"') return "'\"'";
  std::string text;
  AppendRune(text, r);
  // The other characters reuse quote on a one-character string and swap its double quotes for
  // single ones.
  std::string q = quote(text);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// Declared ahead because badVerb and formatOne call each other.
void formatOne(std::string& out, const Spec& sp, const FmtArg& a);

void badVerb(std::string& out, char verb, const FmtArg& a) {
  out += "%!";
  out += verb;
  out += '(';
  if (a.kind() == FmtArg::Kind::Nil) {
    out += "<nil>";
  } else {
    out += a.typeName();
    out += '=';
    // A fresh Spec, so the bad directive's flags and width do not shape the value inside the
    // marker.
    Spec v;
    v.verb = 'v';
    formatOne(out, v, a);
  }
  out += ')';
}

void formatOne(std::string& out, const Spec& sp, const FmtArg& a) {
  using K = FmtArg::Kind;
  const char verb = sp.verb;
  // %T prints the type name for every kind, nil included.
  if (verb == 'T') return pad(out, a.kind() == K::Nil ? "<nil>" : a.typeName(), sp, false);
  switch (a.kind()) {
  case K::Nil:
    if (verb == 'v') return pad(out, "<nil>", sp, false);
    break;
  case K::List:
  case K::Struct: {
    // Go applies the verb to every element: %d of a []string gives [%!d(string=a)].
    const bool isList = a.kind() == K::List;
    out += isList ? '[' : '{';
    bool first = true;
    for (const auto& [name, v] : a.fields()) {
      if (!first) out += ' ';
      first = false;
      // Field names appear only for structs under %+v; list elements never carry names.
      if (sp.plusV && !isList) out += name + ":";
      formatOne(out, sp, v);
    }
    out += isList ? ']' : '}';
    return;
  }
  case K::Bool:
    // A bool's value is held in the integer member.
    if (verb == 'v' || verb == 't') return pad(out, a.intValue() ? "true" : "false", sp, false);
    break;
  case K::Int:
  case K::Uint: {
    std::string s;
    switch (verb) {
    case 'v':
    case 'd':
      s = intText(a, sp, 10, false);
      break;
    case 'b':
      s = intText(a, sp, 2, false);
      break;
    case 'o':
      s = intText(a, sp, 8, false);
      break;
    case 'x':
      s = intText(a, sp, 16, false);
      break;
    case 'X':
      s = intText(a, sp, 16, true);
      break;
    case 'c':
    case 'q':
    case 'U': {
      Magnitude m = magnitudeOf(a);
      // Negative values and values past U+10FFFF print as kRuneError for %c and %q.
      char32_t r = m.negative || m.value > 0x10FFFF ? kRuneError : static_cast<char32_t>(m.value);
      if (verb == 'c') {
        AppendRune(s, r);
      } else if (verb == 'q') {
        s = quoteRune(r);
      } else {
        // %U writes the magnitude with at least four uppercase hex digits: 65 gives "U+0041".
        s = Sprintf("U+%04X", m.value);
      }
      return pad(out, s, sp, false);
    }
    default:
      return badVerb(out, verb, a);
    }
    return pad(out, s, sp, false);
  }
  case K::Float: {
    const double v = a.floatValue();
    std::string s;
    if (verb == 'v') {
      // %v with a precision behaves as %g with that precision; without one it uses the shortest
      // form.
      s = sp.precision >= 0 ? floatWith(v, 'g', sp.precision, a.singlePrecision())
                            : floatShortest(v, a.singlePrecision());
    } else if (verb == 'e' || verb == 'E' || verb == 'f' || verb == 'F' || verb == 'g' ||
               verb == 'G') {
      s = floatWith(v, verb, sp.precision, a.singlePrecision());
    } else {
      break;
    }
    // The helpers never return empty text, so s[0] is in range; + and space flags are added only
    // where no sign is present.
    if (s[0] != '-' && s[0] != '+') {
      if (sp.plus)
        s = "+" + s;
      else if (sp.space)
        s = " " + s;
    }
    // Zero fill applies only to finite values, so Inf and NaN are padded with spaces.
    return pad(out, s, sp, std::isfinite(v));
  }
  case K::String:
  case K::Error:
    switch (verb) {
    case 'v':
    case 's':
      // Precision cuts characters before padding, and for %q before quoting; %x and %X encode the
      // whole text.
      return pad(out, truncateRunes(a.text(), sp.precision), sp, false);
    case 'q':
      return pad(out, quote(truncateRunes(a.text(), sp.precision)), sp, false);
    case 'x':
    case 'X':
      return pad(out, hexOf(a.text(), verb == 'X'), sp, false);
    default:
      break;
    }
    break;
  }
  // Every case that breaks out of the switch ends here as a bad-verb marker.
  badVerb(out, verb, a);
}

// A width or precision taken from an argument ("*"): Go accepts integers of at
// most a million in magnitude.
bool intFromArg(const FmtArg& a, int& dst) {
  // A negative result is allowed here; the width caller turns it into left alignment and the
  // precision caller rejects it.
  if (a.kind() == FmtArg::Kind::Int && a.intValue() >= -kMaxNumber && a.intValue() <= kMaxNumber) {
    dst = static_cast<int>(a.intValue());
    return true;
  }
  if (a.kind() == FmtArg::Kind::Uint && a.uintValue() <= kMaxNumber) {
    dst = static_cast<int>(a.uintValue());
    return true;
  }
  return false;
}

} // namespace

std::string FormatValue(const FmtArg& arg) {
  std::string out;
  Spec v;
  v.verb = 'v';
  // Only the verb is set: no flags, width or precision.
  formatOne(out, v, arg);
  return out;
}

std::string SprintfArgs(std::string_view f, std::span<const FmtArg> args) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  // argi counts consumed arguments, including those taken by "*" width and precision.
  std::size_t argi = 0;
  std::size_t i = 0;
  while (i < f.size()) {
    std::size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out += f.substr(i);
      break;
    }
    out += f.substr(i, pct - i);
    i = pct + 1;
    Spec sp;
    // Flags may come in any order and may repeat.
    for (; i < f.size(); i++) {
      char c = f[i];
      if (c == '-') {
        sp.minus = true;
        sp.zero = false; // zeros only ever go on the left
      } else if (c == '+') {
        sp.plus = true;
      } else if (c == ' ') {
        sp.space = true;
      } else if (c == '0') {
        sp.zero = !sp.minus;
      } else if (c == '#') {
        sp.sharp = true;
      } else {
        break;
      }
    }
    // Digits, or false for a number too long to be meant (Go then gives up on
    // the rest of the format).
    auto digits = [&](int& dst) {
      int v = 0;
      std::size_t start = i;
      for (; i < f.size() && f[i] >= '0' && f[i] <= '9'; i++) {
        // The bound is checked before the next digit is added, so v stays far below int overflow:
        // "%12345678d" reaches 1234567 after seven digits and fails on the eighth.
        if (v > kMaxNumber) return false;
        v = v * 10 + (f[i] - '0');
      }
      // With no digits, dst keeps its previous value: -1 for width and 0 for precision.
      if (i > start) dst = v;
      return true;
    };
    bool broken = false;
    if (i < f.size() && f[i] == '*') {
      i++;
      // "*" consumes an argument even when that argument is not a usable integer.
      if (argi < args.size() && intFromArg(args[argi], sp.width)) {
        // A width of -5 from an argument means left alignment in five columns.
        if (sp.width < 0) {
          sp.width = -sp.width;
          sp.minus = true;
          sp.zero = false;
        }
      } else {
        out += "%!(BADWIDTH)";
        sp.width = -1;
      }
      if (argi < args.size()) argi++;
    } else {
      broken = !digits(sp.width);
    }
    if (!broken && i < f.size() && f[i] == '.') {
      i++;
      // A dot without digits means precision 0: "%.s" prints nothing of its string.
      sp.precision = 0;
      if (i < f.size() && f[i] == '*') {
        i++;
        if (argi >= args.size() || !intFromArg(args[argi], sp.precision) || sp.precision < 0) {
          out += "%!(BADPREC)";
          sp.precision = -1;
        }
        if (argi < args.size()) argi++;
      } else {
        broken = !digits(sp.precision);
      }
    }
    // A broken number or a format ending mid-directive stops the whole scan; the remaining format
    // text is dropped, while extra arguments are still reported below.
    if (broken || i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is one UTF-8 character.
    std::size_t vlen = 1;
    // The verb's length comes from its lead byte alone; substr clamps at the end of the format, so
    // i advances by the bytes actually present.
    unsigned char lead = static_cast<unsigned char>(f[i]);
    if (lead >= 0xF0)
      vlen = 4;
    else if (lead >= 0xE0)
      vlen = 3;
    else if (lead >= 0xC0)
      vlen = 2;
    std::string_view verbText = f.substr(i, vlen);
    i += verbText.size();
    // "%%" consumes no argument, and neither does "%5%".
    if (verbText == "%") {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      out += verbText;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& arg = args[argi++];
    // A multi-byte verb matches no known verb, so it is reported together with its argument.
    if (vlen != 1) {
      out += "%!";
      out += verbText;
      out += '(';
      out += arg.kind() == FmtArg::Kind::Nil ? "<nil>" : arg.typeName() + "=" + FormatValue(arg);
      out += ')';
      continue;
    }
    sp.verb = verbText[0];
    // Under %v the plus flag asks for struct field names, not a sign on numbers.
    if (sp.verb == 'v' && sp.plus) {
      sp.plus = false;
      sp.plusV = true;
    }
    formatOne(out, sp, arg);
  }
  // Leftover arguments are listed comma-separated in a single EXTRA marker.
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = argi; k < args.size(); k++) {
      if (k > argi) out += ", ";
      if (args[k].kind() == FmtArg::Kind::Nil) {
        out += "<nil>";
      } else {
        out += args[k].typeName() + "=" + FormatValue(args[k]);
      }
    }
    out += ')';
  }
  return out;
}

} // namespace brivane
