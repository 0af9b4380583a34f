#include "util/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

namespace brivane {

FmtArg::FmtArg(const std::vector<std::string>& list) : kind_(Kind::List), type_("[]string") {
  for (const auto& s : list) fields_.emplace_back(std::string(), FmtArg(s));
}

FmtArg FmtArg::Struct(std::string typeName, std::vector<std::pair<std::string, FmtArg>> fields) {
  FmtArg a;
  a.kind_ = Kind::Struct;
  a.type_ = std::move(typeName);
  a.fields_ = std::move(fields);
  return a;
}

namespace {

struct Spec {
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  int width = -1;
  int precision = -1;
  char verb = 0;
};

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) n++;
  return n;
}

// Cuts s to at most n characters (UTF-8 aware), as precision does for %s.
std::string_view truncateRunes(std::string_view s, int n) {
  if (n < 0) return s;
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); i++) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == static_cast<std::size_t>(n)) return s.substr(0, i);
      count++;
    }
  }
  return s;
}

void pad(std::string& out, std::string_view body, const Spec& sp, bool zeroAllowed) {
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
    // Zeros go after the sign.
    std::size_t signLen = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out += body.substr(0, signLen);
    out.append(fill, '0');
    out += body.substr(signLen);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

std::string goExponent(std::string s) {
  // Go writes at least two exponent digits: 1e+06, 1.5e-07.
  auto e = s.find_first_of("eE");
  if (e == std::string::npos) return s;
  std::string mant = s.substr(0, e + 1);
  std::string rest = s.substr(e + 1);
  char sign = '+';
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    sign = rest[0];
    rest = rest.substr(1);
  }
  while (rest.size() > 2 && rest[0] == '0') rest.erase(0, 1);
  if (rest.size() < 2) rest.insert(0, 2 - rest.size(), '0');
  return mant + sign + rest;
}

std::string floatShortest(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Shortest digits that read back exactly; %e form when the exponent is below
  // -4 or at least 6, as Go's %v does.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  auto e = sci.find('e');
  int exp = std::atoi(sci.c_str() + e + 1);
  if (exp < -4 || exp >= 6) return goExponent(sci);
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string floatWith(double v, char verb, int precision) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (precision < 0) {
    if (verb == 'f' || verb == 'F') precision = 6;
    if (verb == 'e' || verb == 'E') precision = 6;
    if (verb == 'g' || verb == 'G') {
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general);
      return goExponent(std::string(buf, r.ptr));
    }
  }
  char fmt[16];
  std::snprintf(fmt, sizeof fmt, "%%.%d%c", precision, verb == 'F' ? 'f' : verb);
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, v);
  return goExponent(buf);
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default:
      if (c < 0x20 || c == 0x7f) {
        char b[8];
        std::snprintf(b, sizeof b, "\\x%02x", c);
        out += b;
      } else {
        out += static_cast<char>(c);
      }
    }
  }
  return out + "\"";
}

std::string hexOf(std::string_view s, bool upper) {
  static const char* lo = "0123456789abcdef";
  static const char* up = "0123456789ABCDEF";
  const char* d = upper ? up : lo;
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string intText(const FmtArg& a, int base, bool upper) {
  char buf[80];
  std::to_chars_result r;
  bool neg = false;
  std::uint64_t mag;
  if (a.kind() == FmtArg::Kind::Int) {
    neg = a.intValue() < 0;
    mag = neg ? 0 - static_cast<std::uint64_t>(a.intValue()) : static_cast<std::uint64_t>(a.intValue());
  } else if (a.kind() == FmtArg::Kind::Bool) {
    mag = static_cast<std::uint64_t>(a.intValue());
  } else {
    mag = a.uintValue();
  }
  r = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string s(buf, r.ptr);
  if (upper)
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return neg ? "-" + s : s;
}

void formatValue(std::string& out, const FmtArg& a, bool plus);

std::string valueText(const FmtArg& a, bool plus) {
  std::string s;
  formatValue(s, a, plus);
  return s;
}

void formatValue(std::string& out, const FmtArg& a, bool plus) {
  using K = FmtArg::Kind;
  switch (a.kind()) {
  case K::Nil: out += "<nil>"; break;
  case K::Bool: out += a.intValue() ? "true" : "false"; break;
  case K::Int:
  case K::Uint: out += intText(a, 10, false); break;
  case K::Float: out += floatShortest(a.floatValue()); break;
  case K::String:
  case K::Error: out += a.text(); break;
  case K::List: {
    out += '[';
    bool first = true;
    for (const auto& [name, v] : a.fields()) {
      if (!first) out += ' ';
      first = false;
      formatValue(out, v, plus);
    }
    out += ']';
    break;
  }
  case K::Struct: {
    out += '{';
    bool first = true;
    for (const auto& [name, v] : a.fields()) {
      if (!first) out += ' ';
      first = false;
      if (plus) out += name + ":";
      formatValue(out, v, plus);
    }
    out += '}';
    break;
  }
  }
}

void badVerb(std::string& out, char verb, const FmtArg& a) {
  out += "%!";
  out += verb;
  out += '(';
  if (a.kind() == FmtArg::Kind::Nil) {
    out += "<nil>";
  } else {
    out += a.typeName();
    out += '=';
    formatValue(out, a, false);
  }
  out += ')';
}

void formatOne(std::string& out, const Spec& sp, const FmtArg& a) {
  using K = FmtArg::Kind;
  const K k = a.kind();
  const bool isInt = k == K::Int || k == K::Uint;
  const bool isText = k == K::String || k == K::Error;
  switch (sp.verb) {
  case 'v':
    if (k == K::Float) {
      std::string s = sp.precision >= 0 ? floatWith(a.floatValue(), 'g', sp.precision)
                                        : floatShortest(a.floatValue());
      if (sp.plus && a.floatValue() >= 0) s = "+" + s;
      pad(out, s, sp, true);
    } else if (isInt) {
      std::string s = intText(a, 10, false);
      if (sp.plus && s[0] != '-') s = "+" + s;
      pad(out, s, sp, true);
    } else if (isText) {
      pad(out, truncateRunes(a.text(), sp.precision), sp, false);
    } else {
      pad(out, valueText(a, sp.plus), sp, false);
    }
    return;
  case 's':
    if (isText) return pad(out, truncateRunes(a.text(), sp.precision), sp, false);
    if (k == K::List) return pad(out, valueText(a, false), sp, false);
    break;
  case 'q':
    if (isText) return pad(out, quote(a.text()), sp, false);
    break;
  case 'x':
  case 'X':
    if (isText) return pad(out, hexOf(a.text(), sp.verb == 'X'), sp, false);
    if (isInt) return pad(out, intText(a, 16, sp.verb == 'X'), sp, true);
    break;
  case 'd':
    if (isInt) {
      std::string s = intText(a, 10, false);
      if (sp.plus && s[0] != '-') s = "+" + s;
      else if (sp.space && s[0] != '-') s = " " + s;
      return pad(out, s, sp, true);
    }
    break;
  case 'o':
    if (isInt) return pad(out, intText(a, 8, false), sp, true);
    break;
  case 'b':
    if (isInt) return pad(out, intText(a, 2, false), sp, true);
    break;
  case 'c':
    if (k == K::Int || k == K::Uint) {
      std::uint32_t cp = static_cast<std::uint32_t>(k == K::Int ? a.intValue() : a.uintValue());
      std::string s;
      if (cp < 0x80) s += static_cast<char>(cp);
      else if (cp < 0x800) { s += static_cast<char>(0xC0 | (cp >> 6)); s += static_cast<char>(0x80 | (cp & 0x3F)); }
      else if (cp < 0x10000) { s += static_cast<char>(0xE0 | (cp >> 12)); s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F)); s += static_cast<char>(0x80 | (cp & 0x3F)); }
      else if (cp <= 0x10FFFF) { s += static_cast<char>(0xF0 | (cp >> 18)); s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F)); s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F)); s += static_cast<char>(0x80 | (cp & 0x3F)); }
      else s = "\xEF\xBF\xBD";
      return pad(out, s, sp, false);
    }
    break;
  case 't':
    if (k == K::Bool) return pad(out, a.intValue() ? "true" : "false", sp, false);
    break;
  case 'f':
  case 'F':
  case 'e':
  case 'E':
  case 'g':
  case 'G':
    if (k == K::Float) {
      std::string s = floatWith(a.floatValue(), sp.verb, sp.precision);
      if (sp.plus && a.floatValue() >= 0) s = "+" + s;
      else if (sp.space && a.floatValue() >= 0) s = " " + s;
      return pad(out, s, sp, true);
    }
    break;
  case 'T':
    return pad(out, a.kind() == K::Nil ? "<nil>" : a.typeName(), sp, false);
  default:
    break;
  }
  badVerb(out, sp.verb, a);
}

} // namespace

std::string FormatValue(const FmtArg& arg) { return valueText(arg, false); }

std::string SprintfArgs(std::string_view f, std::span<const FmtArg> args) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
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
    for (; i < f.size(); i++) {
      char c = f[i];
      if (c == '-') sp.minus = true;
      else if (c == '+') sp.plus = true;
      else if (c == ' ') sp.space = true;
      else if (c == '0') sp.zero = !sp.minus;
      else if (c == '#') sp.sharp = true;
      else break;
    }
    auto number = [&](int& dst) {
      if (i < f.size() && f[i] == '*') {
        i++;
        if (argi < args.size() && args[argi].kind() == FmtArg::Kind::Int) {
          dst = static_cast<int>(args[argi].intValue());
          argi++;
        } else {
          out += "%!(BADWIDTH)";
          if (argi < args.size()) argi++;
        }
        return;
      }
      std::size_t start = i;
      int v = 0;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9' && v < 1000000) v = v * 10 + (f[i++] - '0');
      if (i > start) dst = v;
    };
    number(sp.width);
    if (sp.width < 0 && sp.width != -1) {
      sp.minus = true;
      sp.width = -sp.width;
    }
    if (i < f.size() && f[i] == '.') {
      i++;
      sp.precision = 0;
      number(sp.precision);
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is one UTF-8 character.
    std::size_t vlen = 1;
    unsigned char lead = static_cast<unsigned char>(f[i]);
    if (lead >= 0xF0) vlen = 4;
    else if (lead >= 0xE0) vlen = 3;
    else if (lead >= 0xC0) vlen = 2;
    std::string_view verbText = f.substr(i, vlen);
    i += verbText.size();
    if (verbText == "%") {
      out += '%';
      continue;
    }
    sp.verb = vlen == 1 ? verbText[0] : '?';
    if (argi >= args.size()) {
      out += "%!";
      out += verbText;
      out += "(MISSING)";
      continue;
    }
    if (vlen != 1) {
      out += "%!";
      out += verbText;
      out += '(';
      out += args[argi].typeName() + "=" + valueText(args[argi], false);
      out += ')';
      argi++;
      continue;
    }
    formatOne(out, sp, args[argi++]);
  }
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = argi; k < args.size(); k++) {
      if (k > argi) out += ", ";
      if (args[k].kind() == FmtArg::Kind::Nil) {
        out += "<nil>";
      } else {
        out += args[k].typeName() + "=" + valueText(args[k], false);
      }
    }
    out += ')';
  }
  return out;
}

} // namespace brivane
