// The manager with real server processes: start-up, retries, the catalogue,
// the refresh task, tool calls and the stop.
#include "mcp/manager.h"

#include "config/config.h"
#include "i18n/catalogue.h"
#include "i18n/i18n.h"
#include "mcp/mcp_test_support.h"
#include "support/memory_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <set>
#include <sys/stat.h>

namespace brivane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FixtureCommand;
using testing::LogCapture;
using testing::MemoryChannel;
using testing::TempDir;

// Builds a config entry whose transport defaults to stdio and enabled to true, so each test passes
// only what differs.
MCPServer server(std::string name, std::vector<std::string> command,
                 std::string transport = "stdio", bool enabled = true) {
  MCPServer s;
  s.Name = std::move(name);
  s.Transport = std::move(transport);
  s.Command = std::move(command);
  s.Enabled = enabled;
  return s;
}

// The pointer is into tools and stays valid only while that vector lives; nullptr when no tool has
// the name.
const Tool* findTool(const std::vector<Tool>& tools, const std::string& name) {
  auto it = std::find_if(tools.begin(), tools.end(), [&](const Tool& t) { return t.Name == name; });
  return it == tools.end() ? nullptr : &*it;
}

// Gives "(success)" for a value, so comparing it with an expected error message fails readably.
std::string errorOf(const Result<std::string>& r) {
  return r ? "(success)" : r.error().message;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
  // Saves the earlier value before changing it; a null value unsets the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Puts back the saved value, or unsets the variable if it did not exist before.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

private:
  std::string name_;
  // Empty when the variable was absent, which the destructor tells apart from a variable set to an
  // empty string.
  std::optional<std::string> old_;
};

// The script is made executable so it can run as a command found on PATH.
void writeExecutable(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0755);
}

// Reads the whole file; gives an empty string if it cannot be opened.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Each test gets a fresh MCP section of the global config. TearDown stops any manager and then
// requires that no server process is left.
class ManagerTest : public ::testing::Test {
protected:
  // Runs once for the suite, so the log and error texts compared below are the zh-cn ones.
  static void SetUpTestSuite() { (void)Init("zh-cn"); }

  void SetUp() override {
    testing::RequireNodeModules();
    // GlobalConfig is process-wide; the copy is put back in TearDown so settings do not carry over
    // into later tests.
    saved_ = GlobalConfig;
    GlobalConfig.MCP = {};
    GlobalConfig.MCP.Enabled = true;
  }
  void TearDown() override {
    // Stop comes before the child check, so servers are ended even when an assertion ended the
    // test early.
    if (manager_) manager_->Stop();
    GlobalConfig = saved_;
    EXPECT_TRUE(testing::OwnChildren().empty()) << "a server process outlived its manager";
  }

  MCPManager& start() {
    // Each call makes a new manager. A failed Start is reported, but the manager is still returned
    // so the test can inspect it.
    manager_ = NewMCPManager();
    Status st = manager_->Start();
    EXPECT_TRUE(st) << st.error().message;
    return *manager_;
  }

  // Declared before manager_, so it is destroyed after the manager and still captures what is
  // logged during the manager's teardown.
  LogCapture log_;
  std::shared_ptr<MCPManager> manager_;
  Config saved_;
};

// With MCP disabled, Start logs a single line and spawns nothing despite a configured server. A
// tool call then fails without writing to the terminal.
TEST_F(ManagerTest, DisabledManagerStartsNothingAndKnowsNoTool) {
  GlobalConfig.MCP.Enabled = false;
  GlobalConfig.MCP.Servers = {server("everything", testing::EverythingCommand())};
  MCPManager& m = start();
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"MCP功能未启用"});
  EXPECT_TRUE(testing::OwnChildren().empty());
  EXPECT_TRUE(m.GetTools().empty());
  MemoryChannel ch;
  EXPECT_EQ(errorOf(m.CallToolWithOptions("echo", json::object(), &ch, true)), "工具 echo 不存在");
  EXPECT_EQ(ch.Output(), "");
}

// A disabled entry gets no connect lines. The refresh still runs and reports zero tools, and
// start-up reports zero servers.
TEST_F(ManagerTest, NoEnabledServerStillListsAndReportsZero) {
  MCPServer off = server("off", testing::EverythingCommand());
  off.Enabled = false; // also what a missing "enabled" key gives
  GlobalConfig.MCP.Servers = {off};
  start();
  EXPECT_EQ(log_.Lines(),
            (std::vector<std::string>{"启动MCP管理器...", "刷新工具列表完成，共 0 个工具",
                                      "MCP管理器启动成功，已连接 0 个服务器"}));
}

// Every entry fails before a process starts. Transport names are case-sensitive: SSE is refused
// outright, while sse reaches the transport factory. An empty command is refused, and a program
// missing from PATH or from its path fails the pre-check.
TEST_F(ManagerTest, RefusedTransportsAndMissingProgramsAreNeverAttempted) {
  struct Case {
    MCPServer entry;
    std::string error;
  } cases[] = {
      {server("a", {"x"}, "SSE"), "不支持的传输方式: SSE"},
      {server("b", {"x"}, "sse"), "创建传输失败: SSE传输暂时不支持"},
      {server("c", {"x"}, "http"), "创建传输失败: HTTP传输暂时不支持"},
      {server("d", {"x"}, "streamable"), "创建传输失败: HTTP传输暂时不支持"},
      {server("e", {"x"}, ""), "不支持的传输方式: "},
      {server("f", {}), "创建传输失败: stdio传输需要指定命令"},
      {server("g", {"no-such-program-x1", "arg"}),
       "创建传输失败: 命令预检查失败: 命令 no-such-program-x1 不存在或不在PATH中"},
      {server("h", {"/no/such/dir/npx"}),
       "创建传输失败: 命令预检查失败: 命令 /no/such/dir/npx 不存在或不在PATH中"},
  };
  for (const auto& c : cases)
    GlobalConfig.MCP.Servers.push_back(c.entry);
  MCPManager& m = start();
  for (const auto& c : cases) {
    EXPECT_TRUE(log_.Contains("连接到MCP服务器: " + c.entry.Name +
                              " (传输方式: " + c.entry.Transport + ")\n"))
        << c.entry.Name;
    EXPECT_TRUE(log_.Contains("连接到MCP服务器 " + c.entry.Name + " 失败: " + c.error + "\n"))
        << c.entry.Name << " wants " << c.error;
  }
  // The per-attempt connecting line never appears, so no connection attempt was made for any
  // entry.
  EXPECT_FALSE(log_.Contains("正在连接到MCP服务器"));
  EXPECT_TRUE(log_.Contains("MCP管理器启动成功，已连接 0 个服务器"));
  EXPECT_TRUE(m.GetTools().empty());
}

// Runs two reference servers together. Each tool records the server that listed it, and each
// schema is cut down to type and properties.
TEST_F(ManagerTest, ReferenceServersConnectListAndRun) {
  TempDir dir;
  std::ofstream(dir.path() + "/note.txt") << "hello";
  GlobalConfig.MCP.Servers = {server("everything", testing::EverythingCommand()),
                              server("files", testing::FilesystemCommand(dir.path()))};
  MCPManager& m = start();
  EXPECT_TRUE(log_.Contains("正在连接到MCP服务器 everything (尝试 1/3，超时 15秒)..."));
  EXPECT_TRUE(log_.Contains("成功连接到MCP服务器: everything"));
  EXPECT_TRUE(log_.Contains("成功连接到MCP服务器: files"));
  EXPECT_TRUE(log_.Contains("MCP管理器启动成功，已连接 2 个服务器"));
  // Both servers write banners to their stderr; none of it may reach our log.
  EXPECT_FALSE(log_.Contains("running on stdio")) << log_.Text();
  EXPECT_FALSE(log_.Contains("无法解析")) << log_.Text();

  auto tools = m.GetTools();
  const Tool* echo = findTool(tools, "echo");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->ServerName, "everything");
  EXPECT_EQ(echo->Description, "Echoes back the input string");
  EXPECT_EQ(echo->Schema, json::parse(R"({"type":"object","properties":{
    "message":{"type":"string","description":"Message to echo"}}})"));
  const Tool* listDir = findTool(tools, "list_directory");
  ASSERT_TRUE(listDir);
  EXPECT_EQ(listDir->ServerName, "files");
  const Tool* tree = findTool(tools, "directory_tree");
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->Schema["properties"]["excludePatterns"]["type"], "array");
  // Every stored schema keeps exactly two keys and no required list.
  for (const Tool& t : tools) {
    EXPECT_EQ(t.Schema.size(), 2u) << t.Name << ": " << t.Schema.dump();
    EXPECT_FALSE(t.Schema.contains("required")) << t.Name;
  }
  // The count in the refresh line equals the number of tools returned.
  EXPECT_TRUE(log_.Contains(Sprintf("刷新工具列表完成，共 %d 个工具", tools.size())));

  MemoryChannel ch;
  // With the terminal flag on, the channel gets a calling line, a success line and the result with
  // \n turned into \r\n, framed by blank lines. The returned string keeps plain \n.
  auto echoed = m.CallToolWithOptions("echo", json{{"message", "你好"}}, &ch, true);
  ASSERT_TRUE(echoed) << echoed.error().message;
  EXPECT_EQ(*echoed, "Echo: 你好\n");
  EXPECT_EQ(ch.Output(),
            "\r\n🔧 正在调用工具 echo...\r\n✅ 工具执行成功: echo\r\nEcho: 你好\r\n\r\n");

  MemoryChannel quiet;
  // With the flag off, nothing reaches the channel, but the result is returned the same.
  auto listed = m.CallToolWithOptions("list_directory", json{{"path", dir.path()}}, &quiet, false);
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_NE(listed->find("note.txt"), std::string::npos) << *listed;
  EXPECT_EQ(quiet.Output(), "");
  // A null channel is accepted even with the flag on.
  EXPECT_TRUE(m.CallToolWithOptions("echo", json{{"message", "x"}}, nullptr, true));

  // Every child is gone afterwards (checked in TearDown).
  m.Stop();
  EXPECT_TRUE(log_.Contains("停止MCP管理器..."));
  EXPECT_TRUE(m.GetTools().empty());
  EXPECT_EQ(errorOf(m.CallToolWithOptions("echo", json::object(), &ch, true)), "工具 echo 不存在");
}

// A server that exits at once fails all three attempts with the closed-connection cause rather
// than a timeout, and gets no npx hint. Its failure does not stop the next server from connecting.
TEST_F(ManagerTest, ServerThatQuitsAtOnceFailsEachAttemptWithItsCause) {
  GlobalConfig.MCP.Servers = {server("quits", {"sh", "-c", "exit 0"}),
                              server("box", FixtureCommand("toolbox.mjs"))};
  MCPManager& m = start();
  for (int attempt = 1; attempt <= 3; attempt++) {
    EXPECT_TRUE(
        log_.Contains(Sprintf("MCP服务器 quits 连接失败: 连接已关闭 (尝试 %d/3)\n", attempt)))
        << attempt;
  }
  EXPECT_FALSE(log_.Contains("连接超时"));
  EXPECT_FALSE(log_.Contains("npx命令可能需要下载包"));
  // Three attempts leave two waits between them.
  EXPECT_EQ(log_.Count("等待 "), 2u);
  // The failed server is left out; the next one connects as usual.
  EXPECT_TRUE(log_.Contains("MCP管理器启动成功，已连接 1 个服务器"));
  for (const Tool& t : m.GetTools())
    EXPECT_EQ(t.ServerName, "box");
}

class ToolboxTest : public ManagerTest {
protected:
  // Runs the toolbox.mjs fixture as the only server, with any extra arguments appended to its
  // command.
  MCPManager& startToolbox(std::vector<std::string> args = {}) {
    GlobalConfig.MCP.Servers = {server("box", FixtureCommand("toolbox.mjs", std::move(args)))};
    return start();
  }
};

TEST_F(ToolboxTest, ResultsAndFailuresAsTheUserAndTheModelSeeThem) {
  // Pages of three: every page is followed.
  MCPManager& m = startToolbox({"--page-size", "3"});
  auto tools = m.GetTools();
  EXPECT_EQ(tools.size(), 10u);
  const Tool* echoArgs = findTool(tools, "echo_args");
  ASSERT_TRUE(echoArgs);
  EXPECT_EQ(echoArgs->Schema, json::parse(R"({"type":"object","properties":{
    "message":{"type":"string","description":"Any text"},"flag":{"type":""}}})"));
  const Tool* noSchema = findTool(tools, "no_schema");
  ASSERT_TRUE(noSchema);
  // A tool listed without a schema keeps a null Schema.
  EXPECT_TRUE(noSchema->Schema.is_null());

  const std::string calling = "\r\n🔧 正在调用工具 %s...\r\n";
  // result holds the returned text or the error message; terminal is what the channel gets after
  // the calling line.
  struct Case {
    std::string tool;
    json args;
    std::string result; // or the error
    bool ok;
    std::string terminal; // after the calling line
  } cases[] = {
      {"mixed", json::object(),
       "first\n[未知内容类型]\n[图片: PNGDATA]\n[未知内容类型]\n[未知内容类型]\nlast\n", true,
       "✅ 工具执行成功: mixed\r\nfirst\r\n[未知内容类型]\r\n[图片: PNGDATA]\r\n[未知内容类型]\r\n"
       "[未知内容类型]\r\nlast\r\n\r\n"},
      {"texts", json{{"items", {"a\r\nb", "c"}}}, "a\r\nb\nc\n", true,
       "✅ 工具执行成功: texts\r\na\r\r\nb\r\nc\r\n\r\n"},
      {"empty", json::object(), "", true, "✅ 工具执行成功: empty\r\n\r\n"},
      {"fail", json::object(), "工具执行失败", false, "❌ 工具执行失败\r\n"},
      {"echo_args", json{{"message", "\xff"}}, "{\"message\":\"\xEF\xBF\xBD\"}\n", true,
       "✅ 工具执行成功: echo_args\r\n{\"message\":\"\xEF\xBF\xBD\"}\r\n\r\n"},
  };
  // Each content item becomes one result line: text as it is, an image as a tag with its data,
  // anything else as the unknown-type marker. On the terminal every \n becomes \r\n, so the CRLF
  // inside a text item turns into \r\r\n.
  for (const auto& c : cases) {
    MemoryChannel ch;
    auto r = m.CallToolWithOptions(c.tool, c.args, &ch, true);
    EXPECT_EQ(r.has_value(), c.ok) << c.tool;
    EXPECT_EQ(r ? *r : r.error().message, c.result) << c.tool;
    EXPECT_EQ(ch.Output(), Sprintf(calling, c.tool) + c.terminal) << c.tool;
    // The same call without a terminal writes nothing and returns the same.
    MemoryChannel quiet;
    auto again = m.CallToolWithOptions(c.tool, c.args, &quiet, false);
    EXPECT_EQ(again ? *again : again.error().message, c.result) << c.tool;
    EXPECT_EQ(quiet.Output(), "") << c.tool;
  }
  // Each error detail is logged once per call; the failing tool runs twice above, with and without
  // the terminal, hence two of each line.
  for (const char* line :
       {"MCP工具执行错误: IsError=true", "MCP工具错误内容数量: 3", "错误内容[0]: it broke",
        "错误内容[1]: 图片数据", "错误内容[2]: 未知类型 AudioContent"}) {
    EXPECT_EQ(log_.Count(std::string(line) + "\n"), 2u) << line;
  }

  MemoryChannel ch;
  // An unknown tool fails before any terminal output.
  EXPECT_EQ(errorOf(m.CallToolWithOptions("nope", json::object(), &ch, true)), "工具 nope 不存在");
  EXPECT_EQ(ch.Output(), "");

  // A server that dies mid-call: this call and later ones fail, its session
  // and tools stay.
  EXPECT_EQ(errorOf(m.CallToolWithOptions("crash", json::object(), &ch, true)),
            "调用工具失败: 连接已关闭");
  EXPECT_TRUE(ch.Output().ends_with("❌ 工具调用错误: 连接已关闭\r\n")) << ch.Output();
  EXPECT_EQ(errorOf(m.CallToolWithOptions("empty", json::object(), nullptr, false)),
            "调用工具失败: 连接已关闭");
  // The crashed server's ten tools stay listed; only calls to it fail.
  EXPECT_EQ(m.GetTools().size(), 10u);
}

// Terminal texts follow the chosen language, while returned errors keep the zh-cn text. The
// language is switched back at the end for the tests that follow.
TEST_F(ToolboxTest, EnglishTerminalTextsButChineseErrors) {
  i18n_internal::resetForTesting();
  ASSERT_TRUE(Init("en-us"));
  MCPManager& m = startToolbox();
  MemoryChannel ch;
  EXPECT_EQ(errorOf(m.CallToolWithOptions("fail", json::object(), &ch, true)), "工具执行失败");
  EXPECT_TRUE(m.CallToolWithOptions("empty", json::object(), &ch, true));
  EXPECT_EQ(ch.Output(),
            "\r\n🔧 Calling tool fail...\r\n❌ Tool execution failed\r\n"
            "\r\n🔧 Calling tool empty...\r\n✅ Tool executed successfully: empty\r\n\r\n");
  i18n_internal::resetForTesting();
  ASSERT_TRUE(Init("zh-cn"));
}

// slow is asked to run 120 s, beyond the call time limit, so the call ends with a timeout and the
// session remains usable.
TEST_F(ToolboxTest, ToolOutlivingThirtySecondsFails) {
  MCPManager& m = startToolbox();
  MemoryChannel ch;
  EXPECT_EQ(errorOf(m.CallToolWithOptions("slow", json{{"seconds", 120}}, &ch, true)),
            "调用工具失败: 请求超时");
  EXPECT_EQ(ch.Output(), "\r\n🔧 正在调用工具 slow...\r\n❌ 工具调用错误: 请求超时\r\n");
  // The session is still good.
  EXPECT_TRUE(m.CallToolWithOptions("empty", json::object(), nullptr, false));
}

TEST_F(ToolboxTest, StopEndsRunningCallsAndEmptiesTheManager) {
  // --ignore-stdin-close keeps the fixture running after its input closes, so Stop must end it by
  // signal, which is logged as a close failure.
  MCPManager& m = startToolbox({"--ignore-stdin-close"});
  MemoryChannel ch;
  // The call runs on its own thread so Stop can be issued while it is still waiting.
  auto call = std::async(std::launch::async, [&] {
    return m.CallToolWithOptions("slow", json{{"seconds", 120}}, &ch, true);
  });
  // Stop is issued only once the call has written its calling line.
  ASSERT_TRUE(ch.WaitForOutput("🔧"));
  m.Stop();
  // The call ends as cancelled; on a slow machine the closed connection can be
  // noticed first, which ends it just as promptly.
  std::string error = errorOf(call.get());
  EXPECT_TRUE(error == "调用工具失败: 请求已取消" || error == "调用工具失败: 连接已关闭") << error;
  // The fixture outlives the end of its input, so the close had to terminate it.
  EXPECT_TRUE(log_.Contains("关闭MCP客户端 box 失败: signal: terminated\n"));
  EXPECT_TRUE(m.GetTools().empty());
  EXPECT_EQ(errorOf(m.CallToolWithOptions("slow", json::object(), &ch, true)), "工具 slow 不存在");
}

// A terminal whose client has stopped reading: every Write blocks until released.
class StalledChannel : public MemoryChannel {
public:
  // Records that a write began, then blocks until Release and reports the whole write as done. The
  // wait drops the lock so that WaitEntered and Release can run.
  Result<std::size_t> Write(std::string_view data) override {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    return data.size();
  }
  // Returns once some Write has started.
  void WaitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  // released_ stays true, so this Write and every later one return.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, released_ = false;
};

// A tool call stuck writing to its terminal must hold up neither a refresh nor Stop. The refresh
// completes and Stop returns within 60 s while the writer is still blocked.
TEST_F(ToolboxTest, StalledTerminalHoldsUpNeitherTheToolListNorTheStop) {
  MCPManager& m = startToolbox();
  StalledChannel ch;
  auto call = std::async(std::launch::async,
                         [&] { return m.CallToolWithOptions("empty", json::object(), &ch, true); });
  std::future<void> stop;
  // Futures wait for their task when destroyed: free the writer first, also
  // when an assertion below ends the test early.
  struct ReleaseAtEnd {
    StalledChannel& c;
    ~ReleaseAtEnd() { c.Release(); }
  } releaseAtEnd{ch};
  // From here on, the call is blocked inside a Write on the channel.
  ch.WaitEntered();
  m.RefreshTools();
  // Waits for two refresh lines in all, since Start already logged one.
  ASSERT_TRUE(log_.WaitFor("刷新工具列表完成", 2));
  EXPECT_EQ(m.GetTools().size(), 10u);
  // Stop runs on another thread, so a hang shows up as a timeout rather than blocking the test.
  stop = std::async(std::launch::async, [&] { m.Stop(); });
  EXPECT_EQ(stop.wait_for(60s), std::future_status::ready);
}

// With a one-second interval, the fixture drops ephemeral after its first listing. The next
// periodic refresh reports nine tools, and calls then treat the tool as unknown.
TEST_F(ToolboxTest, RefreshPeriodIsHonouredAndARemovedToolIsMissing) {
  GlobalConfig.MCP.RefreshInterval = 1;
  MCPManager& m = startToolbox({"--drop-after-first"});
  EXPECT_TRUE(log_.Contains("刷新工具列表完成，共 10 个工具"));
  ASSERT_TRUE(findTool(m.GetTools(), "ephemeral"));
  // Each tick lists again; the second listing no longer has the tool.
  ASSERT_TRUE(log_.WaitFor("刷新工具列表完成，共 9 个工具", 2));
  EXPECT_FALSE(findTool(m.GetTools(), "ephemeral"));
  EXPECT_EQ(errorOf(m.CallToolWithOptions("ephemeral", json::object(), nullptr, false)),
            "工具 ephemeral 不存在");
}

TEST_F(ToolboxTest, RefreshToolsAsksTheTaskForAListing) {
  MCPManager& m = startToolbox(); // the period is the default 300 s
  EXPECT_EQ(log_.Count("刷新工具列表完成"), 1u);
  // This asks for a listing long before the 300 s period would; WaitFor then needs a second
  // refresh line.
  m.RefreshTools();
  EXPECT_TRUE(log_.WaitFor("刷新工具列表完成", 2));
}

// npx and uvx stand-ins on PATH record how they were run; "npx" runs the
// toolbox unless it is asked to pre-check.
class RunnerTest : public ManagerTest {
protected:
  void SetUp() override {
    ManagerTest::SetUp();
    const std::string d = dir_.path();
    writeExecutable(d + "/npx", "#!/bin/sh\n"
                                "case \" $* \" in *' --help '*)\n"
                                "  echo \"$*\" >> '" +
                                    d +
                                    "/precheck-args'\n"
                                    "  env > '" +
                                    d +
                                    "/precheck-env'\n"
                                    "  [ \"$3\" = stuck ] && exec sleep 100\n"
                                    "  [ \"$3\" = missing ] && exit 1\n"
                                    "  exit 0;;\n"
                                    "esac\n"
                                    "env > '" +
                                    d +
                                    "/launch-env-'\"${1:-none}\"\n"
                                    "[ \"$1\" = silent ] && exec node '" +
                                    testing::kFixtures + "never_answers.mjs' '" + d +
                                    "/pids'\n"
                                    "exec node '" +
                                    testing::kFixtures + "toolbox.mjs'\n");
    writeExecutable(d + "/uvx", "#!/bin/sh\nenv > '" + d + "/uvx-env'\nexec node '" +
                                    testing::kFixtures + "toolbox.mjs'\n");
  }
  std::string file(const std::string& name) { return readFile(dir_.path() + "/" + name); }

  TempDir dir_;
  ScopedEnv path_{"PATH", (dir_.path() + ":" + std::getenv("PATH")).c_str()};
  // An inherited NPM_CONFIG_YES=false and an unset CI show which variables the manager sets
  // itself.
  ScopedEnv yes_{"NPM_CONFIG_YES", "false"};
  ScopedEnv ci_{"CI", nullptr};
};

// The pre-check runs npx --yes --quiet <package> --help only for entries naming a package. A hung
// check is killed and a failed one is only logged; neither stops the connection. npx gets five npm
// settings for both check and launch, and CI=true at launch only.
TEST_F(RunnerTest, PackageRunnersGetTheirEnvironmentAndPreCheck) {
  GlobalConfig.MCP.Servers = {server("stuck", {"npx", "stuck", "--flag"}),
                              server("missing", {"npx", "missing"}), server("bare", {"npx"}),
                              server("uv", {"uvx", "some-tool"})};
  MCPManager& m = start();
  // bare names no package and uv is not npx, so only two pre-checks ran.
  EXPECT_EQ(file("precheck-args"), "--yes --quiet stuck --help\n--yes --quiet missing --help\n");
  for (const char* line :
       {"检查npx包 stuck 是否可用...", "npx包 stuck 预检查失败，但将继续尝试连接: signal: killed",
        "为npx命令设置了特殊环境变量: [npx stuck --flag]",
        "npx包 missing 预检查失败，但将继续尝试连接: exit status 1",
        "为npx命令设置了特殊环境变量: [npx]", "为uvx命令设置了环境变量: [uvx some-tool]",
        "MCP管理器启动成功，已连接 4 个服务器"}) {
    EXPECT_TRUE(log_.Contains(std::string(line) + "\n")) << line;
  }
  EXPECT_FALSE(log_.Contains("检查npx包 --flag")); // "npx" alone has no package to check
  EXPECT_EQ(log_.Count("检查npx包"), 2u);

  const std::vector<std::string> five = {
      "NPM_CONFIG_YES=true", "NPM_CONFIG_AUDIT=false", "NPM_CONFIG_FUND=false",
      "NPM_CONFIG_UPDATE_NOTIFIER=false", "NPM_CONFIG_PROGRESS=false"};
  std::string precheck = file("precheck-env");
  std::string launch = file("launch-env-none");
  for (const auto& v : five) {
    EXPECT_NE(precheck.find(v + "\n"), std::string::npos) << v;
    EXPECT_NE(launch.find(v + "\n"), std::string::npos) << v;
  }
  EXPECT_EQ(precheck.find("CI=true"), std::string::npos);
  EXPECT_NE(launch.find("CI=true\n"), std::string::npos);
  // The inherited NPM_CONFIG_YES=false is replaced, not shadowed.
  EXPECT_EQ(launch.find("NPM_CONFIG_YES=false"), std::string::npos);
  std::string uv = file("uvx-env");
  // uvx keeps the inherited value and gets none of the npm settings.
  EXPECT_NE(uv.find("NPM_CONFIG_YES=false\n"), std::string::npos);
  EXPECT_EQ(uv.find("NPM_CONFIG_AUDIT"), std::string::npos);
  // All four entries end up running the toolbox, ten tools each.
  EXPECT_EQ(m.GetTools().size(), 4 * 10u);
}

// Each attempt starts a new process, with limits of 15, 20 and 25 seconds and waits of 2 and 4
// seconds between attempts. The npx download hint follows only the first timeout.
TEST_F(RunnerTest, ServerThatNeverAnswersGetsThreeFreshAttempts) {
  GlobalConfig.MCP.Servers = {server("silent", {"npx", "silent"})};
  auto begin = std::chrono::steady_clock::now();
  start();
  auto took = std::chrono::steady_clock::now() - begin;

  std::vector<std::string> want = {
      "连接到MCP服务器: silent (传输方式: stdio)",
      "检查npx包 silent 是否可用...",
      "npx包 silent 预检查成功",
      "为npx命令设置了特殊环境变量: [npx silent]",
      "正在连接到MCP服务器 silent (尝试 1/3，超时 15秒)...",
      "MCP服务器 silent 连接超时 (尝试 1/3)",
      "npx命令可能需要下载包，正在重试...",
      "等待 2 秒后重试...",
      "正在连接到MCP服务器 silent (尝试 2/3，超时 20秒)...",
      "MCP服务器 silent 连接超时 (尝试 2/3)",
      "等待 4 秒后重试...",
      "正在连接到MCP服务器 silent (尝试 3/3，超时 25秒)...",
      "MCP服务器 silent 连接超时 (尝试 3/3)",
      "连接到MCP服务器 silent 失败: MCP服务器 silent 连接失败，已重试 3 次。建议检查: 1) "
      "命令是否正确 2) 网络连接 3) 包是否已安装",
      "刷新工具列表完成，共 0 个工具",
      "MCP管理器启动成功，已连接 0 个服务器",
  };
  auto lines = log_.Lines();
  lines.erase(lines.begin()); // "启动MCP管理器..."
  EXPECT_EQ(lines, want);
  // The limits and waits add up; only the lower bound is safe to check.
  EXPECT_GE(took, 15s + 2s + 20s + 4s + 25s);

  // never_answers.mjs appends its pid to this file, so three distinct pids mean three processes,
  // and none may be alive once start returns.
  auto pids = testing::ReadPids(dir_.path() + "/pids");
  ASSERT_EQ(pids.size(), 3u);
  EXPECT_EQ(std::set<pid_t>(pids.begin(), pids.end()).size(), 3u);
  for (pid_t p : pids)
    EXPECT_FALSE(testing::ProcessAlive(p)) << p;
}

// A second InitGlobalManager keeps the existing manager and logs nothing new. StopGlobalManager
// stops and drops it, and does nothing when none exists.
TEST(GlobalManagerTest, CreatedOnceStoppedAndCreatedAgain) {
  LogCapture log;
  Config saved = GlobalConfig;
  GlobalConfig.MCP = {};
  GlobalConfig.MCP.Enabled = false;
  ASSERT_TRUE(InitGlobalManager());
  auto first = GetGlobalManager();
  ASSERT_TRUE(first);
  EXPECT_TRUE(InitGlobalManager());
  EXPECT_EQ(GetGlobalManager(), first);
  EXPECT_EQ(log.Count("MCP功能未启用"), 1u);

  StopGlobalManager();
  EXPECT_EQ(log.Count("停止MCP管理器..."), 1u);
  StopGlobalManager(); // nothing to stop
  EXPECT_EQ(log.Count("停止MCP管理器..."), 1u);
  // A holder of the old manager still has a usable (stopped, empty) object.
  EXPECT_TRUE(first->GetTools().empty());

  // After the stop, GetGlobalManager creates a new manager on demand, which logs the disabled line
  // a second time.
  auto second = GetGlobalManager();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(log.Count("MCP功能未启用"), 2u);
  StopGlobalManager();
  GlobalConfig = saved;
}

} // namespace
} // namespace brivane
