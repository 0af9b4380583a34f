#pragma once

#include "util/error.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace brivane {

// One argument of the printf-style formatter, carrying its kind the way Go's
// fmt sees values: catalogue and log texts are data, so a verb that does not fit
// its argument prints a marker instead of failing.
class FmtArg {
public:
  enum class Kind { Nil, Bool, Int, Uint, Float, String, Error, List, Struct };

  FmtArg() = default; // nil
  FmtArg(std::nullptr_t) {}
  FmtArg(bool b) : kind_(Kind::Bool), type_("bool"), i_(b) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
      FmtArg(I v) {
    if constexpr (std::is_signed_v<I>) {
      kind_ = Kind::Int;
      i_ = static_cast<std::int64_t>(v);
      type_ = "int";
    } else {
      kind_ = Kind::Uint;
      u_ = static_cast<std::uint64_t>(v);
      type_ = "uint";
    }
  }
  FmtArg(char c) : kind_(Kind::Int), type_("int32"), i_(c) {}
  FmtArg(double d) : kind_(Kind::Float), type_("float64"), f_(d) {}
  FmtArg(float d) : kind_(Kind::Float), type_("float32"), f_(d), single_(true) {}
  FmtArg(const char* s) : kind_(s ? Kind::String : Kind::Nil), type_("string"), s_(s ? s : "") {}
  FmtArg(std::string_view s) : kind_(Kind::String), type_("string"), s_(s) {}
  FmtArg(const std::string& s) : kind_(Kind::String), type_("string"), s_(s) {}
  FmtArg(const Error& e) : kind_(Kind::Error), type_("*errors.errorString"), s_(e.message) {}
  FmtArg(const std::vector<std::string>& list);
  // Any other pointer would silently become a bool.
  template <class P> FmtArg(const P*) = delete;

  // A record shown as {a b} by %v and {Name:a Other:b} by %+v.
  static FmtArg Struct(std::string typeName, std::vector<std::pair<std::string, FmtArg>> fields);

  Kind kind() const { return kind_; }
  const std::string& typeName() const { return type_; }
  std::int64_t intValue() const { return i_; }
  std::uint64_t uintValue() const { return u_; }
  double floatValue() const { return f_; }
  // A float32: its shortest form is shorter than the double's (0.1, not 0.10000000149011612).
  bool singlePrecision() const { return single_; }
  const std::string& text() const { return s_; }
  const std::vector<std::pair<std::string, FmtArg>>& fields() const { return fields_; }

private:
  Kind kind_ = Kind::Nil;
  std::string type_ = "<nil>";
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double f_ = 0;
  bool single_ = false;
  std::string s_;
  std::vector<std::pair<std::string, FmtArg>> fields_; // List elements have empty names
};

// Go-style formatting: %s %d %v %+v %T %q %x %X %o %b %f %e %g %c %U %t %% with the
// flags "-+ 0#", width and precision (also from "*" arguments). A missing argument
// prints %!v(MISSING), an extra one %!(EXTRA type=value), a mismatched verb
// %!d(string=text), a lone "%" at the end %!(NOVERB). Never throws.
std::string SprintfArgs(std::string_view format, std::span<const FmtArg> args);

template <class... Args> std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return SprintfArgs(format, {});
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    return SprintfArgs(format, list);
  }
}

// The natural text of a value, as %v shows it.
std::string FormatValue(const FmtArg& arg);

} // namespace brivane
