/*
 * Checks the printf-style formatter against a table of format strings, argument lists and expected
 * output. The table covers the verbs and flags, float and integer forms, width and precision taken
 * from arguments, and the marker text printed for missing, extra or mismatched arguments. A second
 * test covers the variadic Sprintf front end, which accepts plain values of several string types.
 */
#include "util/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace brivane {
namespace {

// args is built from plain ints, strings, bools, nullptr, Error and containers through FmtArg's
// conversions, so each row reads like a call.
struct Case {
  std::string format;
  std::vector<FmtArg> args;
  std::string want;
};

// Expected texts are what Go's fmt.Sprintf prints for the same directive and
// value, so catalogue texts written for Go read the same here.
TEST(SprintfTest, MatchesGoFmt) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // A struct argument carries its type name and field names, which makes %v, %+v and %T print
  // differently.
  const FmtArg record = FmtArg::Struct("main.T", {{"Name", FmtArg("a")}, {"Count", FmtArg(1)}});
  const FmtArg list = FmtArg(std::vector<std::string>{"a", "b"});
  // Some rows trace rounding: %.0f gives 2 for 2.5, 4 for 3.5 and 0 for 0.5. A negative width from
  // an argument (-5) means left-justify, and a width too large to parse yields NOVERB, which
  // leaves 5 as an extra argument.
  const Case cases[] = {
      // The verbs the texts use.
      {"%s|%d|%v", {"x", 42, Error{"boom"}}, "x|42|boom"},
      {"%v %v", {-7, std::uint64_t{18446744073709551615u}}, "-7 18446744073709551615"},
      {"%v", {std::numeric_limits<std::int64_t>::min()}, "-9223372036854775808"},
      {"%v|%v", {true, nullptr}, "true|<nil>"},
      {"%T %T %T %T %T %T %T",
       {1, "x", 1.5, 1.5f, true, Error{"e"}, std::size_t{1}},
       "int string float64 float32 bool *errors.errorString uint"},
      {"%T", {nullptr}, "<nil>"},
      {"%v|%+v|%T", {record, record, record}, "{a 1}|{Name:a Count:1}|main.T"},
      {"%v|%q|%d", {list, list, list}, "[a b]|[\"a\" \"b\"]|[%!d(string=a) %!d(string=b)]"},
      {"%%|100%%", {}, "%|100%"},
      // Floats: %v is the shortest form that reads back, %e form outside 1e-4..1e6.
      {"%v %v %v %v", {1e6, 2.345, 100000.0, 1.0}, "1e+06 2.345 100000 1"},
      {"%v %v %v", {0.0001, 0.00001, 123456789.0}, "0.0001 1e-05 1.23456789e+08"},
      {"%v %v %v", {1e21, 1.5e-7, -0.0}, "1e+21 1.5e-07 -0"},
      {"%v %v", {0.1f, 16777216.0f}, "0.1 1.6777216e+07"},
      {"%v %v %v", {nan, inf, -inf}, "NaN +Inf -Inf"},
      {"%.1f %.2f %.0f %.0f %.0f", {2.345, 2.345, 2.5, 3.5, 0.5}, "2.3 2.35 2 4 0"},
      {"%.1f|%5.1f|%-6.1f|", {12.0, 3.14159, 3.14159}, "12.0|  3.1|3.1   |"},
      {"%06.2f|%+.1f|% .1f|%f", {-1.5, 1.0, 1.0, 0.5}, "-01.50|+1.0| 1.0|0.500000"},
      {"%e|%E|%.2e", {1234.5678, 1234.5678, 0.000123}, "1.234568e+03|1.234568E+03|1.23e-04"},
      {"%g|%g|%.3g|%.3g|%G",
       {1e6, 100000.0, 1234.0, 100.0, 1e-7},
       "1e+06|100000|1.23e+03|100|1E-07"},
      {"%6.2v|%5.1f", {3.14159, inf}, "   3.1| +Inf"},
      {"%+v|%+v", {5, 1.5}, "5|1.5"},
      // Integers.
      {"%5d|%-5d|%05d|%+d|% d", {42, 42, -42, 5, 5}, "   42|42   |-0042|+5| 5"},
      {"%.3d|%.0d|%06.3d", {7, 0, 7}, "007||   007"},
      {"%x|%X|%#x|%o|%#o|%b|%x", {255, 255, 255, 8, 8, 5, -255}, "ff|FF|0xff|10|010|101|-ff"},
      {"%c|%c|%U|%q", {0x4E2D, 'A', 0x4E2D, 65}, "中|A|U+4E2D|'A'"},
      // Strings.
      {"%5s|%-5s|%.2s|%4s|", {"ab", "ab", "héllo", "中文"}, "   ab|ab   |hé|  中文|"},
      {"%x|%X", {"hi", "hi"}, "6869|6869"},
      {"%q", {"a\"b\n\t\\"}, R"("a\"b\n\t\\")"},
      {"%q", {"\x01\xc3\xa9\xff"}, R"("\x01é\xff")"},
      // Width and precision from arguments.
      {"%*d|%-*d|%*d|", {5, 42, 5, 42, -5, 42}, "   42|42   |42   |"},
      {"%.*f", {2, 3.14159}, "3.14"},
      {"%*d", {"x", 42}, "%!(BADWIDTH)42"},
      {"%.*d", {-1, 5}, "%!(BADPREC)5"},
      {"%*d", {}, "%!(BADWIDTH)%!d(MISSING)"},
      // Mismatches never fail: they print markers.
      {"%d %d", {1}, "1 %!d(MISSING)"},
      {"%.1f", {}, "%!f(MISSING)"},
      {"%d", {1, 3}, "1%!(EXTRA int=3)"},
      {"x", {3, "y", nullptr}, "x%!(EXTRA int=3, string=y, <nil>)"},
      {"%d|%s|%s|%d",
       {"x", 3, true, 1.5},
       "%!d(string=x)|%!s(int=3)|%!s(bool=true)|%!d(float64=1.5)"},
      {"%d|%s|%z|%.1f", {nullptr, nullptr, 3, 1}, "%!d(<nil>)|%!s(<nil>)|%!z(int=3)|%!f(int=1)"},
      {"%é|%!", {1, 2}, "%!é(int=1)|%!!(int=2)"},
      {"%", {}, "%!(NOVERB)"},
      {"abc%-", {}, "abc%!(NOVERB)"},
      {"%100000000d", {5}, "%!(NOVERB)%!(EXTRA int=5)"},
  };
  // Each row is checked on its own, and the format string is printed on failure to identify the
  // row.
  for (const auto& c : cases) {
    EXPECT_EQ(SprintfArgs(c.format, c.args), c.want) << "format: " << c.format;
  }
}

TEST(SprintfTest, VariadicFrontEnd) {
  EXPECT_EQ(Sprintf("读取配置文件失败: %v", Error{"no such file"}),
            "读取配置文件失败: no such file");
  // 1.25 is exact in binary, so %.1f rounds the tie down to 1.2.
  EXPECT_EQ(Sprintf("思考完成 (%.1f秒)", 1.25), "思考完成 (1.2秒)");
  EXPECT_EQ(Sprintf("plain"), "plain");
  std::string s = "owned";
  char buf[] = "mutable";
  // An owned string, a view and a mutable char array are all accepted as string arguments.
  EXPECT_EQ(Sprintf("%s %s %s", s, std::string_view("view"), buf), "owned view mutable");
}

} // namespace
} // namespace brivane
