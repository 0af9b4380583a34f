/*
 * Reads the YAML configuration file into the global Config record. Load reads the whole file,
 * ParseConfig parses it with yaml-cpp and passes the root node to decodeConfig, which walks each
 * known section through decodeMapping and calls per-field decoders for texts, integers, floats,
 * booleans, lists and maps. Each decoder first resets its target, keeps that default for a null
 * node, and returns a mismatch error naming the line and the dotted key path on a wrong shape; the
 * first error stops the walk. Unknown keys are skipped, and a repeated key is decoded again so the
 * later entry wins.
 */
#include "config/config.h"

#include "util/format.h"
#include "util/handles.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <string_view>
#include <unistd.h>

namespace brivane {

// Filled by Load through ParseConfig; the authorized-keys code reads its Auth section.
Config GlobalConfig;

namespace {

// yaml-cpp marks a quoted scalar with the non-specific tag "!" and a plain one
// with "?"; an explicit "!!str" is kept as its full name. Only plain scalars (or
// an explicit "!!int"/"!!float"/"!!bool") may become numbers or booleans, so that
// timeout: "30" is refused like a text would be.
constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

// True for quoted scalars and explicit !!str ones; the int, float and bool decoders refuse these
// even when the text would parse.
bool isQuotedOrString(const YAML::Node& n) {
  return n.Tag() == "!" || n.Tag() == kStrTag;
}

// Declared early because describe needs it; it is defined after the parse helpers it calls.
const char* scalarKind(const YAML::Node& n);

// The value part of an error text: the collection kind, or a scalar's kind and text such as "!!int
// `30`"; null and undefined nodes both read "!!null".
std::string describe(const YAML::Node& n) {
  switch (n.Type()) {
  case YAML::NodeType::Sequence:
    return "!!seq";
  case YAML::NodeType::Map:
    return "!!map";
  case YAML::NodeType::Scalar:
    return Sprintf("%s `%s`", scalarKind(n), n.Scalar());
  default:
    return "!!null";
  }
}

// Type errors name the line and the key path, the way a reader of the file
// looks for them.
Status mismatch(const YAML::Node& n, std::string_view path, std::string_view want) {
  const YAML::Mark mark = n.Mark();
  if (mark.is_null()) {
    return Error{Sprintf("yaml: cannot unmarshal %s into %s (%s)", describe(n), want, path)};
  }
  return Error{Sprintf("yaml: line %d: cannot unmarshal %s into %s (%s)", mark.line + 1,
                       describe(n), want, path)};
}

// Builds the dotted path used in errors: ("auth", "password") gives "auth.password"; an empty
// path, at the top level, gives the key alone.
std::string join(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return std::string(path) + "." + std::string(key);
}

Status decodeText(const YAML::Node& n, std::string_view path, std::string& out) {
  out.clear();
  // A null value leaves the text empty; only sequences and maps are refused.
  if (n.IsNull()) return {};
  // A bare number or boolean is kept as written: port: 2222 and port: "2222" agree.
  if (n.IsScalar()) {
    out = n.Scalar();
    return {};
  }
  return mismatch(n, path, "string");
}

std::string withoutUnderscores(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '_') out += c;
  }
  return out;
}

// YAML 1.1 integers: optional sign, then 0b binary, 0x hex, a leading 0 for
// octal, or decimal; "_" may separate digits.
bool parseInt(std::string_view text, std::int64_t& out) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Picks the base from the prefix: "0x1F" reads "1F" in base 16, "0b101" reads "101" in base 2,
  // "017" reads "17" in base 8. A lone "0" stays decimal, and "0x" alone falls to octal with "x",
  // which then fails.
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'b' || text[1] == 'x')) {
    base = text[1] == 'b' ? 2 : 16;
    text.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == '0') {
    base = 8;
    text.remove_prefix(1);
  }
  // Only a leading "_" right after the sign or prefix is refused here, e.g. "0x_1" or "_5"; later
  // underscores are dropped.
  if (text.empty() || text[0] == '_') return false;
  const std::string digits = withoutUnderscores(text);
  if (digits.empty()) return false;
  std::uint64_t value = 0;
  // The magnitude may reach 2^63 only when negative, so "-9223372036854775808" fits while the same
  // digits without "-" do not.
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    // A digit outside the base is refused, e.g. "8" in "018" or "a" in a decimal number.
    if (d >= base) return false;
    // Checks value * base + d <= limit before computing it. Decimal, positive: with value
    // 922337203685477580, d 7 gives (limit-7)/10 = 922337203685477580 and is accepted, while d 8
    // gives 922337203685477579, below value, and is refused.
    if (value > (limit - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) {
      return false;
    }
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  // Two's complement: negating in unsigned arithmetic also covers the minimum.
  out = static_cast<std::int64_t>(negative ? 0 - value : value);
  return true;
}

Status decodeInt(const YAML::Node& n, std::string_view path, std::int64_t& out) {
  out = 0;
  if (n.IsNull()) return {};
  // Parsing is tried only on plain or explicitly tagged scalars, so a quoted number is a mismatch.
  if (n.IsScalar() && !isQuotedOrString(n) && parseInt(n.Scalar(), out)) return {};
  // The target is zero after every failure.
  out = 0;
  return mismatch(n, path, "int64");
}

bool parseFloat(std::string_view text, double& out) {
  static constexpr struct {
    std::string_view text;
    double value;
  } kSpecial[] = {
      {".inf", HUGE_VAL},   {".Inf", HUGE_VAL},     {".INF", HUGE_VAL},     {"+.inf", HUGE_VAL},
      {"+.Inf", HUGE_VAL},  {"+.INF", HUGE_VAL},    {"-.inf", -HUGE_VAL},   {"-.Inf", -HUGE_VAL},
      {"-.INF", -HUGE_VAL}, {".nan", std::nan("")}, {".NaN", std::nan("")}, {".NAN", std::nan("")},
  };
  // The YAML spellings of infinity and NaN are matched exactly, with only these case forms.
  for (const auto& s : kSpecial) {
    if (text == s.text) {
      out = s.value;
      return true;
    }
  }
  std::int64_t i;
  // Integer forms go first, so "0x10" becomes 16.0 and "017" becomes 15.0, as YAML 1.1 reads them.
  if (parseInt(text, i)) {
    out = static_cast<double>(i);
    return true;
  }
  // strtod would also take hex floats, "inf" and "nan"; YAML spells those differently.
  const std::string digits = withoutUnderscores(text);
  // Only digits, dots, exponent letters and signs pass, with at least one digit: "1_000.5" becomes
  // "1000.5", while "." or "abc" are refused before strtod sees them.
  if (digits.empty() || digits.find_first_not_of("0123456789.eE+-") != std::string::npos ||
      digits.find_first_of("0123456789") == std::string::npos) {
    return false;
  }
  char* end = nullptr;
  errno = 0;
  out = std::strtod(digits.c_str(), &end);
  // The whole text must be consumed, and an out-of-range value such as "1e400", for which strtod
  // reports ERANGE, is refused.
  return end == digits.c_str() + digits.size() && errno != ERANGE;
}

Status decodeFloat(const YAML::Node& n, std::string_view path, double& out) {
  out = 0;
  if (n.IsNull()) return {};
  if (n.IsScalar() && !isQuotedOrString(n) && parseFloat(n.Scalar(), out)) return {};
  out = 0;
  return mismatch(n, path, "float64");
}

// The YAML 1.1 boolean forms.
bool parseBool(std::string_view text, bool& out) {
  // Exact matches only: "True" is accepted but "tRUE" is not, and a quoted "yes" never reaches
  // here.
  static constexpr std::string_view kTrue[] = {"y",    "Y",    "yes", "Yes", "YES", "true",
                                               "True", "TRUE", "on",  "On",  "ON"};
  static constexpr std::string_view kFalse[] = {"n",     "N",     "no",  "No",  "NO", "false",
                                                "False", "FALSE", "off", "Off", "OFF"};
  for (auto t : kTrue) {
    if (text == t) {
      out = true;
      return true;
    }
  }
  for (auto f : kFalse) {
    if (text == f) {
      out = false;
      return true;
    }
  }
  return false;
}

// How the reader would take a scalar on its own, for error texts.
const char* scalarKind(const YAML::Node& n) {
  if (isQuotedOrString(n)) return "!!str";
  std::int64_t i;
  double f;
  bool b;
  // The order matters for texts more than one parser takes: "1" reports as !!int, "1.5" as
  // !!float, "on" as !!bool, anything else as !!str.
  if (parseInt(n.Scalar(), i)) return "!!int";
  if (parseFloat(n.Scalar(), f)) return "!!float";
  if (parseBool(n.Scalar(), b)) return "!!bool";
  return "!!str";
}

Status decodeBool(const YAML::Node& n, std::string_view path, bool& out) {
  out = false;
  if (n.IsNull()) return {};
  if (n.IsScalar() && !isQuotedOrString(n) && parseBool(n.Scalar(), out)) return {};
  out = false;
  return mismatch(n, path, "bool");
}

Status decodeTextList(const YAML::Node& n, std::string_view path, std::vector<std::string>& out) {
  out.clear();
  if (n.IsNull()) return {};
  // One key line given where a list of lines belongs is refused rather than
  // guessed at.
  if (!n.IsSequence()) return mismatch(n, path, "[]string");
  // Items are named by index in errors, e.g. "auth.authorized_keys[2]"; a null item becomes an
  // empty text and a nested list or map is refused.
  for (std::size_t i = 0; i < n.size(); i++) {
    std::string item;
    if (auto st = decodeText(n[i], Sprintf("%s[%d]", path, i), item); !st) return st;
    out.push_back(std::move(item));
  }
  return {};
}

using FieldDecoder = std::function<Status(std::string_view key, const YAML::Node& value)>;

// Walks a mapping in document order. yaml-cpp keeps both entries of a key given
// twice, so decoding each in turn lets the later one win. Keys the record does
// not know, and keys that are not plain texts, are skipped.
Status decodeMapping(const YAML::Node& n, std::string_view path, std::string_view typeName,
                     const FieldDecoder& field) {
  if (n.IsNull()) return {};
  // The root has no path of its own, so its error says "top level".
  if (!n.IsMap()) return mismatch(n, path.empty() ? "top level" : path, typeName);
  for (auto it = n.begin(); it != n.end(); ++it) {
    // Mapping keys that are sequences or maps are skipped, not refused.
    if (!it->first.IsScalar()) continue;
    if (auto st = field(it->first.Scalar(), it->second); !st) return st;
  }
  return {};
}

Status decodeTextMap(const YAML::Node& n, std::string_view path,
                     std::map<std::string, std::string>& out) {
  out.clear();
  if (n.IsNull()) return {};
  if (!n.IsMap()) return mismatch(n, path, "map[string]string");
  for (auto it = n.begin(); it != n.end(); ++it) {
    std::string key;
    // A null key decodes to the empty text; a repeated key overwrites the earlier value, so the
    // later entry wins.
    if (auto st = decodeText(it->first, path, key); !st) return st;
    // Value errors carry the key in the path, e.g. "mcp.servers[0].headers.Authorization".
    if (auto st = decodeText(it->second, join(path, key), out[key]); !st) return st;
  }
  return {};
}

Status decodeServer(const YAML::Node& n, std::string_view path, MCPServer& s) {
  // Reset first, so fields the entry leaves out keep MCPServer's defaults rather than values from
  // another entry.
  s = {};
  return decodeMapping(n, path, "config.MCPServer", [&](std::string_view key, const YAML::Node& v) {
    const std::string p = join(path, key);
    if (key == "name") return decodeText(v, p, s.Name);
    if (key == "transport") return decodeText(v, p, s.Transport);
    if (key == "command") return decodeTextList(v, p, s.Command);
    if (key == "url") return decodeText(v, p, s.URL);
    if (key == "headers") return decodeTextMap(v, p, s.Headers);
    if (key == "enabled") return decodeBool(v, p, s.Enabled);
    return Status{};
  });
}

Status decodeServers(const YAML::Node& n, std::string_view path, std::vector<MCPServer>& out) {
  out.clear();
  if (n.IsNull()) return {};
  if (!n.IsSequence()) return mismatch(n, path, "[]config.MCPServer");
  for (std::size_t i = 0; i < n.size(); i++) {
    MCPServer server;
    // Each entry's path carries its index, e.g. "mcp.servers[1].url".
    if (auto st = decodeServer(n[i], Sprintf("%s[%d]", path, i), server); !st) return st;
    out.push_back(std::move(server));
  }
  return {};
}

Status decodeConfig(const YAML::Node& root, Config& c) {
  return decodeMapping(
      root, "", "config.Config", [&](std::string_view section, const YAML::Node& v) -> Status {
        const std::string path(section);
        // Each section resets its record when met, so a section given twice keeps only the later
        // copy's fields, and a section present but null ends with defaults.
        if (section == "server") {
          auto& s = c.Server = {};
          return decodeMapping(v, path, "config.ServerConfig", [&](std::string_view k, auto& x) {
            const std::string p = join(path, k);
            if (k == "port") return decodeText(x, p, s.Port);
            if (k == "welcome_message") return decodeText(x, p, s.WelcomeMessage);
            if (k == "prompt_template") return decodeText(x, p, s.PromptTemplate);
            return Status{};
          });
        }
        if (section == "auth") {
          auto& s = c.Auth = {};
          return decodeMapping(v, path, "config.AuthConfig", [&](std::string_view k, auto& x) {
            const std::string p = join(path, k);
            if (k == "password") return decodeText(x, p, s.Password);
            if (k == "login_prompt") return decodeText(x, p, s.LoginPrompt);
            if (k == "authorized_keys") return decodeTextList(x, p, s.AuthorizedKeys);
            if (k == "authorized_keys_file") return decodeText(x, p, s.AuthorizedKeysFile);
            return Status{};
          });
        }
        if (section == "api") {
          auto& s = c.API = {};
          return decodeMapping(v, path, "config.APIConfig", [&](std::string_view k, auto& x) {
            const std::string p = join(path, k);
            if (k == "base_url") return decodeText(x, p, s.BaseURL);
            if (k == "api_key") return decodeText(x, p, s.APIKey);
            if (k == "default_model") return decodeText(x, p, s.DefaultModel);
            if (k == "timeout") return decodeInt(x, p, s.Timeout);
            if (k == "temperature") return decodeFloat(x, p, s.Temperature);
            return Status{};
          });
        }
        if (section == "display") {
          auto& s = c.Display = {};
          return decodeMapping(v, path, "config.DisplayConfig", [&](std::string_view k, auto& x) {
            const std::string p = join(path, k);
            if (k == "line_width") return decodeInt(x, p, s.LineWidth);
            if (k == "thinking_animation_interval")
              return decodeInt(x, p, s.ThinkingAnimationInterval);
            if (k == "loading_animation_interval")
              return decodeInt(x, p, s.LoadingAnimationInterval);
            return Status{};
          });
        }
        if (section == "security") {
          auto& s = c.Security = {};
          return decodeMapping(v, path, "config.SecurityConfig", [&](std::string_view k, auto& x) {
            if (k == "host_key_file") return decodeText(x, join(path, k), s.HostKeyFile);
            return Status{};
          });
        }
        if (section == "i18n") {
          auto& s = c.I18n = {};
          return decodeMapping(v, path, "config.I18nConfig", [&](std::string_view k, auto& x) {
            if (k == "language") return decodeText(x, join(path, k), s.Language);
            return Status{};
          });
        }
        if (section == "prompt") {
          auto& s = c.Prompt = {};
          return decodeMapping(v, path, "config.PromptConfig", [&](std::string_view k, auto& x) {
            const std::string p = join(path, k);
            if (k == "system_prompt") return decodeText(x, p, s.SystemPrompt);
            if (k == "user_prompt") return decodeText(x, p, s.UserPrompt);
            if (k == "assistant_prompt") return decodeText(x, p, s.AssistantPrompt);
            if (k == "stdin_prompt") return decodeText(x, p, s.StdinPrompt);
            if (k == "exec_prompt") return decodeText(x, p, s.ExecPrompt);
            return Status{};
          });
        }
        if (section == "mcp") {
          auto& s = c.MCP = {};
          return decodeMapping(v, path, "config.MCPConfig", [&](std::string_view k, auto& x) {
            const std::string p = join(path, k);
            if (k == "enabled") return decodeBool(x, p, s.Enabled);
            if (k == "refresh_interval") return decodeInt(x, p, s.RefreshInterval);
            if (k == "servers") return decodeServers(x, p, s.Servers);
            return Status{};
          });
        }
        // Sections the record does not know are ignored.
        return {};
      });
}

Result<std::string> readWholeFile(const std::string& path) {
  // Opening a directory succeeds; the failure comes from the first read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Error{Sprintf("open %s: %s", path, std::strerror(errno))};
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      // A directory opens fine and fails here, with EISDIR.
      return Error{Sprintf("read %s: %s", path, std::strerror(errno))};
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

} // namespace

Status ParseConfig(const std::string& text, Config& out) {
  // Starts from a default Config, so keys absent from the text keep their defaults.
  out = Config{};
  try {
    // YAML::Load throws on syntax errors; those are turned into errors below, while type
    // mismatches come back from decodeConfig as a status.
    const YAML::Node root = YAML::Load(text);
    return decodeConfig(root, out);
  } catch (const YAML::Exception& e) {
    // yaml-cpp positions count from zero, hence the +1 on both line and column.
    if (e.mark.is_null()) return Error{Sprintf("yaml: %s", e.msg)};
    return Error{
        Sprintf("yaml: line %d, column %d: %s", e.mark.line + 1, e.mark.column + 1, e.msg)};
  } catch (const std::exception& e) {
    // yaml-cpp lets std::bad_alloc and friends through on hostile input.
    return Error{Sprintf("yaml: %s", e.what())};
  }
}

Status Load(const std::string& path) {
  auto text = readWholeFile(path);
  if (!text) return Error{Sprintf("读取配置文件失败: %v", text.error())};
  // Decodes straight into GlobalConfig; after a decoding error it holds the sections decoded
  // before that error and defaults for the rest.
  if (auto st = ParseConfig(*text, GlobalConfig); !st) {
    return Error{Sprintf("解析配置文件失败: %v", st.error())};
  }
  return {};
}

} // namespace brivane
