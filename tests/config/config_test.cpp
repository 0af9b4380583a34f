/*
 * Tests ParseConfig, which fills a Config record from YAML text, and Load, which reads a file into
 * GlobalConfig. Table-driven cases cover how scalars map to text, integer, float and boolean
 * fields under YAML 1.1 rules, and how duplicates, nulls, unknown keys and aliases behave. Other
 * cases list the mismatches that fail, with a message naming the line or the dotted field path.
 * Robustness tests feed deeply nested and damaged input and require only an error value, with no
 * crash or exception. Load tests use a per-process temporary directory and check the prefixes Load
 * puts on read and parse errors.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <unistd.h>

namespace brivane {
namespace {

namespace fs = std::filesystem;

// One mapping row: a name for the trace, the YAML text, and a check that runs on the record only
// after ParseConfig succeeds.
struct MappingCase {
  const char* name;
  const char* yaml;
  // Checked on the parsed record when the text loads.
  std::function<void(const Config&)> check;
};

// Every mapping rule of the file format, one row each; a failing row names itself.
TEST(ParseConfig, MappingRules) {
  const MappingCase cases[] = {
      {"empty file loads with zero values", "",
       [](const Config& c) {
         // An empty document is valid and leaves every field at its zero value, including the Port
         // the loop presets.
         EXPECT_EQ(c.Server.Port, "");
         EXPECT_EQ(c.I18n.Language, "");
         EXPECT_FALSE(c.MCP.Enabled);
         EXPECT_TRUE(c.Auth.AuthorizedKeys.empty());
       }},
      {"comments only", "# nothing here\n", [](const Config& c) { EXPECT_EQ(c.API.Timeout, 0); }},
      {"bare port is its literal text", "server:\n  port: 2222\n",
       [](const Config& c) { EXPECT_EQ(c.Server.Port, "2222"); }},
      {"quoted port is the same text", "server:\n  port: \"2222\"\n",
       [](const Config& c) { EXPECT_EQ(c.Server.Port, "2222"); }},
      {"bare number keeps its spelling for a text", "server:\n  port: 0x10\n",
       [](const Config& c) { EXPECT_EQ(c.Server.Port, "0x10"); }},
      {"plain boolean word for a text stays a word", "auth:\n  password: yes\n",
       [](const Config& c) { EXPECT_EQ(c.Auth.Password, "yes"); }},
      {"password is not trimmed", "auth:\n  password: \" s3cret \"\n",
       [](const Config& c) { EXPECT_EQ(c.Auth.Password, " s3cret "); }},
      {"integers and floats",
       "api:\n  timeout: 30\n  temperature: 0.7\nmcp:\n  refresh_interval: -5\n",
       [](const Config& c) {
         EXPECT_EQ(c.API.Timeout, 30);
         EXPECT_DOUBLE_EQ(c.API.Temperature, 0.7);
         EXPECT_EQ(c.MCP.RefreshInterval, -5);
       }},
      {"YAML 1.1 integer forms",
       "display:\n  line_width: 0x1F\n  thinking_animation_interval: 010\n"
       "  loading_animation_interval: 1_000\n",
       [](const Config& c) {
         // 0x1F is hexadecimal 31, a leading 0 makes 010 octal 8, and underscores are ignored, so
         // 1_000 is 1000.
         EXPECT_EQ(c.Display.LineWidth, 31);
         EXPECT_EQ(c.Display.ThinkingAnimationInterval, 8);
         EXPECT_EQ(c.Display.LoadingAnimationInterval, 1000);
       }},
      {"int64 limits",
       "api:\n  timeout: -9223372036854775808\nmcp:\n  refresh_interval: "
       "9223372036854775807\n",
       [](const Config& c) {
         // Both ends of the int64 range are accepted; one past the maximum fails in
         // TypeMismatchesFail.
         EXPECT_EQ(c.API.Timeout, std::numeric_limits<std::int64_t>::min());
         EXPECT_EQ(c.MCP.RefreshInterval, std::numeric_limits<std::int64_t>::max());
       }},
      {"integer temperature and negative temperature", "api:\n  temperature: -1\n",
       [](const Config& c) { EXPECT_DOUBLE_EQ(c.API.Temperature, -1); }},
      {"float exponent", "api:\n  temperature: 5e-1\n",
       [](const Config& c) { EXPECT_DOUBLE_EQ(c.API.Temperature, 0.5); }},
      {"later key wins", "server:\n  port: 1\n  port: 2\n",
       [](const Config& c) { EXPECT_EQ(c.Server.Port, "2"); }},
      {"later section wins whole",
       "server:\n  port: 1\n  welcome_message: hi\nserver:\n  port: 2\n",
       [](const Config& c) {
         // A repeated section replaces the earlier one entirely, so welcome_message, set only in
         // the first server block, is back to empty.
         EXPECT_EQ(c.Server.Port, "2");
         EXPECT_EQ(c.Server.WelcomeMessage, "");
       }},
      {"later null resets", "api:\n  timeout: 5\n  timeout: ~\n",
       [](const Config& c) { EXPECT_EQ(c.API.Timeout, 0); }},
      {"unknown keys at every level",
       "other: {a: [1, 2]}\ndisplay:\n  colour: red\n  line_width: 80\n"
       "mcp:\n  servers:\n    - name: x\n      extra: {deep: true}\n",
       [](const Config& c) {
         // Unknown keys are ignored at the top level, inside a section and inside a server entry,
         // even when their values are nested collections.
         EXPECT_EQ(c.Display.LineWidth, 80);
         ASSERT_EQ(c.MCP.Servers.size(), 1u);
         EXPECT_EQ(c.MCP.Servers[0].Name, "x");
       }},
      {"keys are case-sensitive", "Server:\n  port: 1\nserver:\n  Port: 2\n",
       [](const Config& c) { EXPECT_EQ(c.Server.Port, ""); }},
      {"null values leave zero values",
       "server:\n  port: ~\napi:\n  timeout: null\n  temperature:\nauth:\n  authorized_keys:\n"
       "mcp:\n  enabled: ~\n  servers: ~\ni18n: ~\n",
       [](const Config& c) {
         // Plain ~, null and an empty value all count as null, and null leaves texts, numbers,
         // lists, booleans and whole sections at their zero values.
         EXPECT_EQ(c.Server.Port, "");
         EXPECT_EQ(c.API.Timeout, 0);
         EXPECT_EQ(c.API.Temperature, 0);
         EXPECT_TRUE(c.Auth.AuthorizedKeys.empty());
         EXPECT_FALSE(c.MCP.Enabled);
         EXPECT_EQ(c.I18n.Language, "");
       }},
      {"quoted null is a text", "server:\n  port: \"null\"\n",
       [](const Config& c) { EXPECT_EQ(c.Server.Port, "null"); }},
      {"lists of text", "auth:\n  authorized_keys:\n    - ssh-ed25519 AAAA a@b\n    - 42\n",
       [](const Config& c) {
         // List items are taken as text, so the bare 42 becomes "42".
         EXPECT_EQ(c.Auth.AuthorizedKeys, (std::vector<std::string>{"ssh-ed25519 AAAA a@b", "42"}));
       }},
      {"mcp servers in order with every field",
       "mcp:\n  enabled: true\n  servers:\n"
       "    - name: fs\n      transport: stdio\n      command: [npx, -y, pkg]\n"
       "      url: http://x\n      headers: {A: b, N: 1}\n      enabled: on\n"
       "    - name: second\n",
       [](const Config& c) {
         EXPECT_TRUE(c.MCP.Enabled);
         ASSERT_EQ(c.MCP.Servers.size(), 2u);
         const MCPServer& s = c.MCP.Servers[0];
         EXPECT_EQ(s.Name, "fs");
         EXPECT_EQ(s.Transport, "stdio");
         EXPECT_EQ(s.Command, (std::vector<std::string>{"npx", "-y", "pkg"}));
         EXPECT_EQ(s.URL, "http://x");
         EXPECT_EQ(s.Headers, (std::map<std::string, std::string>{{"A", "b"}, {"N", "1"}}));
         EXPECT_TRUE(s.Enabled);
         EXPECT_EQ(c.MCP.Servers[1].Name, "second");
         // An entry that omits enabled gets false.
         EXPECT_FALSE(c.MCP.Servers[1].Enabled);
       }},
      {"a second document is not read", "server:\n  port: 1\n---\nserver:\n  port: 2\n",
       [](const Config& c) { EXPECT_EQ(c.Server.Port, "1"); }},
      {"aliases", "server:\n  port: &p 7\napi:\n  base_url: *p\n",
       [](const Config& c) { EXPECT_EQ(c.API.BaseURL, "7"); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c;
    // The preset does not survive: the empty-file and case-sensitive rows expect Port empty, so
    // parsing starts from a zeroed record rather than merging into c.
    c.Server.Port = "left over";
    // Errors come back as a Status value, and c is checked only when it reports success.
    Status st = ParseConfig(tc.yaml, c);
    ASSERT_TRUE(st) << st.error().message;
    tc.check(c);
  }
}

TEST(ParseConfig, Yaml11Booleans) {
  const struct {
    const char* text;
    bool value;
  } cases[] = {
      {"true", true}, {"True", true},   {"TRUE", true},   {"yes", true}, {"Yes", true},
      {"YES", true},  {"on", true},     {"On", true},     {"ON", true},  {"y", true},
      {"Y", true},    {"false", false}, {"False", false}, {"no", false}, {"NO", false},
      {"off", false}, {"Off", false},   {"n", false},     {"N", false},  {"FALSE", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    Config c;
    // Starting from the opposite value proves that each spelling actually set the field.
    c.MCP.Enabled = !tc.value;
    Status st = ParseConfig(std::string("mcp:\n  enabled: ") + tc.text + "\n", c);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(c.MCP.Enabled, tc.value);
  }
}

// Every value the record cannot take fails the whole file; the message points at
// the place so a user can find it.
TEST(ParseConfig, TypeMismatchesFail) {
  const struct {
    const char* name;
    const char* yaml;
    const char* messagePart;
  } cases[] = {
      {"quoted digits for an integer", "api:\n  timeout: \"30\"\n", "line 2"},
      {"explicit string tag for an integer", "api:\n  timeout: !!str 30\n", "api.timeout"},
      {"word for an integer", "api:\n  timeout: soon\n", "int64"},
      {"float for an integer", "api:\n  timeout: 1.5\n", "api.timeout"},
      {"integer overflow", "api:\n  timeout: 9223372036854775808\n", "api.timeout"},
      {"list for an integer", "mcp:\n  refresh_interval: [1]\n", "mcp.refresh_interval"},
      {"bad octal", "display:\n  line_width: 09\n", "display.line_width"},
      {"quoted float", "api:\n  temperature: \"0.5\"\n", "api.temperature"},
      {"hex float is not YAML", "api:\n  temperature: 0x1p3\n", "api.temperature"},
      {"word for a float", "api:\n  temperature: warm\n", "float64"},
      {"quoted boolean", "mcp:\n  enabled: \"true\"\n", "mcp.enabled"},
      {"number for a boolean", "mcp:\n  enabled: 1\n", "bool"},
      {"single key line for the key list", "auth:\n  authorized_keys: ssh-ed25519 AAAA a@b\n",
       "auth.authorized_keys"},
      {"mapping for a text", "server:\n  port: {a: 1}\n", "server.port"},
      {"list for a text", "security:\n  host_key_file: [a, b]\n", "string"},
      {"mapping inside a text list", "mcp:\n  servers:\n    - command: [{a: 1}]\n",
       "mcp.servers[0].command[0]"},
      {"scalar for a section", "server: 2222\n", "server"},
      {"scalar server entry", "mcp:\n  servers:\n    - fs\n", "mcp.servers[0]"},
      {"mapping for the server list", "mcp:\n  servers: {name: fs}\n", "mcp.servers"},
      {"list for headers", "mcp:\n  servers:\n    - headers: [a]\n", "headers"},
      {"top level is a list", "- a\n- b\n", "top level"},
      {"top level is a text", "just words\n", "top level"},
      {"earlier bad duplicate still fails", "api:\n  timeout: x\n  timeout: 3\n", "api.timeout"},
      {"syntax error", "server:\n  port: [1, 2\n", "line"},
      {"undefined alias", "server:\n  port: *nope\n", "anchor"},
      {"tab indentation", "server:\n\tport: 1\n", "yaml:"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c;
    Status st = ParseConfig(tc.yaml, c);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message.find(tc.messagePart), std::string::npos) << st.error().message;
  }
}

// Hostile nesting must not take the process down.
TEST(ParseConfig, DeepNestingIsAnError) {
  // A hundred thousand open brackets; the parser must refuse this depth with an error value.
  std::string deep(100000, '[');
  Config c;
  EXPECT_FALSE(ParseConfig("server:\n  port: " + deep + "\n", c));
}

// A file cut short anywhere, or with a byte changed, is an error value or loads;
// nothing escapes as an exception.
TEST(ParseConfig, DamagedFilesNeverThrow) {
  std::ifstream in(std::string(BRIVANE_SOURCE_DIR) + "/config.example.yaml");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(text.empty());
  unsigned seed = 12345;
  // Tries every prefix length from 0 to the whole file, and for each position also a copy with one
  // byte replaced.
  for (std::size_t cut = 0; cut <= text.size(); cut++) {
    Config c;
    EXPECT_NO_THROW((void)ParseConfig(text.substr(0, cut), c)) << "cut at " << cut;
    std::string damaged = text;
    // A fixed-seed linear congruential step picks the replacement from YAML punctuation, tab and
    // newline, so a failure repeats with the same byte at the same position.
    seed = seed * 1103515245u + 12345u;
    damaged[cut % text.size()] = "[]{}:-,&*!|>'\"?%@`\t\n#"[(seed >> 16) % 20];
    EXPECT_NO_THROW((void)ParseConfig(damaged, c)) << "changed byte " << cut;
  }
}

class LoadTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id in the name keeps concurrent test processes apart, and TearDown removes the
    // whole directory.
    dir_ = fs::temp_directory_path() / ("brivane-config-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    GlobalConfig = Config{};
  }
  void TearDown() override {
    fs::remove_all(dir_);
    GlobalConfig = Config{};
  }
  std::string write(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before its path is returned.
    std::ofstream(p) << text;
    return p.string();
  }
  fs::path dir_;
};

TEST_F(LoadTest, FillsGlobalConfig) {
  const std::string path =
      write("config.yaml", "server:\n  port: 2222\ni18n:\n  language: en-us\napi:\n  timeout: 9\n");
  // Load parses into GlobalConfig itself, which the fixture cleared first.
  Status st = Load(path);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(GlobalConfig.Server.Port, "2222");
  EXPECT_EQ(GlobalConfig.I18n.Language, "en-us");
  EXPECT_EQ(GlobalConfig.API.Timeout, 9);
}

TEST_F(LoadTest, ReadErrors) {
  const std::string missing = (dir_ / "missing.yaml").string();
  const struct {
    const char* name;
    std::string path;
    const char* cause;
  } cases[] = {
      {"missing file", missing, "No such file or directory"},
      {"directory", dir_.string(), "Is a directory"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A read failure message starts with the read-error prefix and contains both the path and the
    // system's reason.
    Status st = Load(tc.path);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message.rfind("读取配置文件失败: ", 0), 0u) << st.error().message;
    EXPECT_NE(st.error().message.find(tc.path), std::string::npos) << st.error().message;
    EXPECT_NE(st.error().message.find(tc.cause), std::string::npos) << st.error().message;
  }
}

TEST_F(LoadTest, ParseErrorIsWrapped) {
  Status st = Load(write("bad.yaml", "api:\n  timeout: \"30\"\n"));
  ASSERT_FALSE(st);
  // A parse failure gets its own prefix, followed by the parser's message with its line number.
  EXPECT_EQ(st.error().message.rfind("解析配置文件失败: yaml: line 2", 0), 0u)
      << st.error().message;
}

// The shipped example must keep loading as the format evolves.
TEST_F(LoadTest, ExampleConfigurationLoads) {
  // Checks a few values of the example file, including the transport of its first MCP server.
  Status st = Load(std::string(BRIVANE_SOURCE_DIR) + "/config.example.yaml");
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(GlobalConfig.Server.Port, "2222");
  EXPECT_EQ(GlobalConfig.I18n.Language, "zh-cn");
  ASSERT_FALSE(GlobalConfig.MCP.Servers.empty());
  EXPECT_EQ(GlobalConfig.MCP.Servers[0].Transport, "stdio");
}

} // namespace
} // namespace brivane
