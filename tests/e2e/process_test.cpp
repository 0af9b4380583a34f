// The process entry as a user meets it: the built binary with real arguments,
// files, signals and a real listening socket.
#include "support/server_harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <netinet/in.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace brivane {
namespace {

using testing::BrivaneBinary;
using testing::Process;
using testing::RunProcess;
using testing::RunResult;
using testing::ServerHarness;
using testing::TempDir;

RunResult runBinary(const TempDir& cwd, std::vector<std::string> args) {
  args.insert(args.begin(), BrivaneBinary());
  return RunProcess({.argv = args, .cwd = cwd.Path()});
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0, nl; start < text.size(); start = nl + 1) {
    nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

// "YYYY/MM/DD HH:MM:SS ": the logger's prefix on every line.
const std::regex kLogPrefix(R"(^(\d{4}/\d{2}/\d{2}) \d{2}:\d{2}:\d{2} )");

// The log lines without their prefix; a line without the prefix fails the test.
std::vector<std::string> logTexts(const std::string& stderrText) {
  std::vector<std::string> texts;
  for (const std::string& line : splitLines(stderrText)) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(line, m, kLogPrefix)) << "no log prefix: " << line;
    texts.push_back(m.empty() ? line : line.substr(m.length(0)));
  }
  return texts;
}

// Index of the first log text that starts with the given text, or -1.
int findLog(const std::vector<std::string>& texts, std::string_view start) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i].rfind(start, 0) == 0) return static_cast<int>(i);
  }
  return -1;
}

std::string localDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y/%m/%d", &tm);
  return buf;
}

constexpr const char* kMissingConfigLines[] = {
    "错误: 配置文件 '%s' 不存在\n",
    "请确保配置文件存在，或使用 -c 参数指定正确的配置文件路径\n",
    "用法: brivane -c config.yaml\n",
};

std::string missingConfigOutput(const std::string& path) {
  std::string first = kMissingConfigLines[0];
  first.replace(first.find("%s"), 2, path);
  return first + kMissingConfigLines[1] + kMissingConfigLines[2];
}

TEST(ProcessEntry, ConfigOptionForms) {
  TempDir cwd;
  struct {
    std::vector<std::string> args;
    std::string path;
  } cases[] = {
      {{}, "config.yaml"},
      {{"-c", "x.yaml"}, "x.yaml"},
      {{"-c=x.yaml"}, "x.yaml"},
      {{"--c", "x.yaml"}, "x.yaml"},
      {{"--c=x.yaml"}, "x.yaml"},
      {{"-c", ""}, "config.yaml"},
      {{"-c="}, "config.yaml"},
      {{"-c", "a.yaml", "-c", "b.yaml"}, "b.yaml"},
      {{"-c", "with blank.yaml"}, "with blank.yaml"},
      // Parsing stops at the first argument that is not an option.
      {{"stray", "-c", "x.yaml"}, "config.yaml"},
      {{"--", "-c", "x.yaml"}, "config.yaml"},
  };
  for (const auto& c : cases) {
    std::string shown = ::testing::PrintToString(c.args);
    RunResult r = runBinary(cwd, c.args);
    EXPECT_EQ(r.exitCode, 1) << shown;
    EXPECT_EQ(r.out, missingConfigOutput(c.path)) << shown;
    // Nothing is logged: the three lines are the whole story.
    EXPECT_EQ(r.err, "") << shown;
  }
}

TEST(ProcessEntry, HelpPrintsUsageAndSucceeds) {
  TempDir cwd;
  for (const char* flag : {"-h", "-help", "--h", "--help"}) {
    RunResult r = runBinary(cwd, {flag});
    EXPECT_EQ(r.exitCode, 0) << flag;
    EXPECT_EQ(r.out, "") << flag;
    // The listing names the program and the option with its type and help text.
    EXPECT_NE(r.err.find(BrivaneBinary()), std::string::npos) << flag << ": " << r.err;
    EXPECT_NE(r.err.find("-c string"), std::string::npos) << flag << ": " << r.err;
    EXPECT_NE(r.err.find("指定配置文件路径"), std::string::npos) << flag << ": " << r.err;
  }
}

TEST(ProcessEntry, BadCommandLineExitsWithTwo) {
  TempDir cwd;
  RunResult help = runBinary(cwd, {"-h"});
  struct {
    std::vector<std::string> args;
    std::string named; // the option the error line names
  } cases[] = {
      {{"-x"}, "-x"},
      {{"--verbose=1"}, "-verbose"},
      {{"-c", "x.yaml", "-port", "22"}, "-port"},
      {{"-c"}, "-c"}, // a value is missing
  };
  for (const auto& c : cases) {
    std::string shown = ::testing::PrintToString(c.args);
    RunResult r = runBinary(cwd, c.args);
    EXPECT_EQ(r.exitCode, 2) << shown;
    EXPECT_EQ(r.out, "") << shown;
    std::vector<std::string> lines = splitLines(r.err);
    ASSERT_FALSE(lines.empty()) << shown;
    EXPECT_NE(lines[0].find(c.named), std::string::npos) << shown << ": " << lines[0];
    // The error line, then the same listing as -h.
    EXPECT_EQ(r.err.substr(lines[0].size() + 1), help.err) << shown;
  }
}

TEST(ProcessEntry, ConfigThatCannotBeLoaded) {
  TempDir cwd;
  std::string dirPath = cwd / "conf.d";
  std::filesystem::create_directory(dirPath);
  cwd.Write("bad.yaml", "server: [unclosed\n");
  cwd.Write("not-a-mapping.yaml", "- just\n- a list\n");
  cwd.Write("wrong-type.yaml", "api:\n  timeout: \"30\"\n");
  struct {
    std::string path;
    std::string text; // the fatal line starts with it
  } cases[] = {
      {dirPath, "Failed to load config:读取配置文件失败: "},
      {"bad.yaml", "Failed to load config:解析配置文件失败: "},
      {"not-a-mapping.yaml", "Failed to load config:解析配置文件失败: "},
      {"wrong-type.yaml", "Failed to load config:解析配置文件失败: "},
  };
  for (const auto& c : cases) {
    RunResult r = runBinary(cwd, {"-c", c.path});
    EXPECT_EQ(r.exitCode, 1) << c.path;
    EXPECT_EQ(r.out, "") << c.path << ": no banner before the configuration is loaded";
    std::vector<std::string> texts = logTexts(r.err);
    ASSERT_EQ(texts.size(), 1u) << c.path << ": " << r.err;
    EXPECT_EQ(texts[0].rfind(c.text, 0), 0u) << texts[0];
    EXPECT_GT(texts[0].size(), c.text.size()) << "the cause follows: " << texts[0];
  }
}

TEST(ProcessEntry, UnknownLanguageStopsBeforeTheBanner) {
  TempDir cwd;
  for (const char* language : {"fr-fr", "en-US", "ZH-CN"}) {
    cwd.Write("config.yaml", std::string("i18n:\n  language: ") + language + "\n");
    RunResult r = runBinary(cwd, {});
    EXPECT_EQ(r.exitCode, 1) << language;
    EXPECT_EQ(r.out, "") << language;
    // No text exists for the key in an unknown language, so the key is the line.
    EXPECT_EQ(logTexts(r.err), std::vector<std::string>{"error.lang_load"}) << language;
  }
}

// A normal start and an orderly stop, in each language the start-up line can take.
TEST(ProcessEntry, StartsAndStopsOnSignal) {
  struct {
    int signal;
    const char* languageYaml;
    const char* startingLine; // with the port after it
  } cases[] = {
      {SIGINT, "", "正在启动SSH服务器，端口: "},
      {SIGTERM, "i18n:\n  language: \"\"\n", "正在启动SSH服务器，端口: "},
      {SIGTERM, "i18n:\n  language: en-us\n", "Starting SSH server on port: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "signal " << c.signal << ", " << c.languageYaml);
    std::string dateBefore = localDate();
    ServerHarness server({.yaml = c.languageYaml});
    ASSERT_TRUE(server.WaitReady()) << server.Stderr();
    server.Signal(c.signal);
    ASSERT_EQ(server.WaitExit(), 0) << server.Stderr();
    server.Proc().WaitOutputClosed();
    std::string dateAfter = localDate();

    // The banner, and only the banner, on standard output.
    EXPECT_EQ(server.Stdout().rfind("\n", 0), 0u);
    EXPECT_NE(server.Stdout().find("BRIVANE Assistant"), std::string::npos);

    std::string port = std::to_string(server.Port());
    std::vector<std::string> texts = logTexts(server.Stderr());
    int hostKey = findLog(texts, "已生成并保存新的主机密钥");
    int mode = findLog(texts, "SSH服务器配置：无密码认证模式");
    int starting = findLog(texts, c.startingLine + port);
    int listening = findLog(texts, "BRIVANE Server listening on port " + port);
    int connect = findLog(texts, "Connect with: ssh localhost -p " + port);
    EXPECT_TRUE(0 <= hostKey && hostKey < mode && mode < starting && starting < listening &&
                listening < connect)
        << server.Stderr();
    // The shutdown lines, in order, with the MCP manager's stop between them.
    int stopping = findLog(texts, "收到退出信号，正在关闭服务...");
    EXPECT_LT(connect, stopping) << server.Stderr();
    EXPECT_EQ(texts.back(), "服务已关闭");

    for (const std::string& line : splitLines(server.Stderr())) {
      std::string date = line.substr(0, 10);
      EXPECT_TRUE(date == dateBefore || date == dateAfter) << "not the local date: " << line;
    }
  }
}

// A signal that arrives while the server is still being built is kept and acted
// on once the server task has started.
TEST(ProcessEntry, SignalDuringStartUpIsKept) {
  ServerHarness server;
  // Logged from inside the server's construction, after the signals are subscribed.
  ASSERT_TRUE(server.WaitForStderr("主机密钥")) << server.Stderr();
  server.Signal(SIGTERM);
  ASSERT_EQ(server.WaitExit(), 0) << server.Stderr();
  server.Proc().WaitOutputClosed();
  std::vector<std::string> texts = logTexts(server.Stderr());
  int starting = findLog(texts, "正在启动SSH服务器，端口: ");
  int stopping = findLog(texts, "收到退出信号，正在关闭服务...");
  EXPECT_TRUE(0 <= starting && starting < stopping) << server.Stderr();
  int closed = findLog(texts, "服务已关闭");
  EXPECT_GT(closed, stopping) << server.Stderr();
  // The listener starts on its own thread while the shutdown runs: its two
  // lines may come at any point, even last; nothing else may follow.
  for (std::size_t i = static_cast<std::size_t>(closed) + 1; closed >= 0 && i < texts.size(); ++i) {
    EXPECT_TRUE(texts[i].rfind("BRIVANE Server listening on port", 0) == 0 ||
                texts[i].rfind("Connect with:", 0) == 0)
        << server.Stderr();
  }
}

TEST(ProcessEntry, PortInUseEndsTheProcessAfterStartUp) {
  // Held on all interfaces, as the server would listen.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string port = std::to_string(ntohs(addr.sin_port));

  ServerHarness server({.yaml = "server:\n  port: \"" + port + "\"\n"});
  std::optional<int> status = server.WaitExit();
  ::close(holder);
  ASSERT_EQ(status, 1) << server.Stderr();
  server.Proc().WaitOutputClosed();

  EXPECT_NE(server.Stdout().find("BRIVANE Assistant"), std::string::npos);
  std::vector<std::string> texts = logTexts(server.Stderr());
  ASSERT_FALSE(texts.empty());
  EXPECT_GE(findLog(texts, "正在启动SSH服务器，端口: " + port), 0) << server.Stderr();
  EXPECT_EQ(texts.back().rfind("启动服务器失败: 监听端口失败 " + port + ": ", 0), 0u)
      << texts.back();
  EXPECT_EQ(findLog(texts, "收到退出信号"), -1);
}

} // namespace
} // namespace brivane
