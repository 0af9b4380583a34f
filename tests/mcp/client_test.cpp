// The MCP client against the reference servers and SDK fixtures.
#include "mcp/client.h"

#include "mcp/mcp_test_support.h"
#include "util/child_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sys/wait.h>
#include <thread>

namespace brivane::mcp {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FixtureCommand;
using testing::LogCapture;

StdioLaunch launchOf(const std::vector<std::string>& command) {
  return StdioLaunch{command.front(), {command.begin() + 1, command.end()}, CurrentEnvironment()};
}

std::unique_ptr<Client> connect(const std::vector<std::string>& command,
                                CancellationToken token = CancellationToken().WithTimeout(60s)) {
  auto c = Client::Connect(launchOf(command), "test", token);
  EXPECT_TRUE(c) << (c ? "" : c.error().message);
  return c ? std::move(*c) : nullptr;
}

std::string firstText(const Result<CallToolResult>& r) {
  if (!r) return "error: " + r.error().message;
  if (r->content.empty()) return "(no content)";
  return r->content.front().text;
}

bool reaped(pid_t pid) {
  int st;
  return ::waitpid(pid, &st, WNOHANG) < 0 && errno == ECHILD;
}

class ClientTest : public ::testing::Test {
protected:
  void SetUp() override { testing::RequireNodeModules(); }
  CancellationToken limit(std::chrono::seconds s = 60s) {
    return CancellationToken().WithTimeout(s);
  }
};

TEST_F(ClientTest, EverythingServerHandshakeListingAndEcho) {
  auto client = connect(testing::EverythingCommand());
  ASSERT_TRUE(client);
  EXPECT_EQ(client->serverInfo().value("name", ""), "mcp-servers/everything");
  // After the handshake the server sends list_changed twice and asks roots/list
  // with id 0; the session must stay usable through all of it.
  auto page = client->ListTools("", limit());
  ASSERT_TRUE(page) << page.error().message;
  bool hasEcho = false;
  for (const auto& t : page->tools)
    hasEcho = hasEcho || t.value("name", "") == "echo";
  EXPECT_TRUE(hasEcho) << page->tools.dump();
  EXPECT_EQ(firstText(client->CallTool("echo", {{"message", "你好"}}, limit())), "Echo: 你好");
  // A tool error is a normal result with the flag, not a failed request.
  auto bad = client->CallTool("echo", json::object(), limit());
  ASSERT_TRUE(bad) << bad.error().message;
  EXPECT_TRUE(bad->isError);
  // An unknown method is a JSON-RPC error answer.
  auto unknown = client->Request("no/such/method", json::object(), limit());
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message.find("-32601"), std::string::npos) << unknown.error().message;
}

TEST_F(ClientTest, AnswersTheServersRequestsAsTheReferenceSdkSeesThem) {
  auto client = connect(FixtureCommand("toolbox.mjs"));
  ASSERT_TRUE(client);
  EXPECT_EQ(firstText(client->CallTool("ask_client", json::object(), limit())),
            R"(ping={} roots={"roots":[]} sampling=error -32601)");
}

TEST_F(ClientTest, ManyRequestsInFlightFromManyThreads) {
  auto client = connect(FixtureCommand("toolbox.mjs"));
  ASSERT_TRUE(client);
  constexpr int kThreads = 8, kCalls = 15;
  std::atomic<int> mismatches{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kCalls; i++) {
          json args = {{"message", std::to_string(t) + "/" + std::to_string(i)}};
          auto r = client->CallTool("echo_args", args, limit());
          if (firstText(r) != args.dump()) mismatches++;
        }
      });
    }
  }
  EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(ClientTest, TimeLimitAndCancellationEndTheWaitAndKeepTheSession) {
  auto client = connect(FixtureCommand("toolbox.mjs"));
  ASSERT_TRUE(client);
  auto slow = client->CallTool("slow", {{"seconds", 60}}, CancellationToken().WithTimeout(300ms));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message, "请求超时");

  CancellationToken token;
  std::jthread canceller([&] {
    // Usually lands while the call waits for its answer; landing earlier gives
    // the same error, so the pause is no synchronisation.
    std::this_thread::sleep_for(200ms);
    token.Cancel();
  });
  auto cancelled = client->CallTool("slow", {{"seconds", 60}}, token);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "请求已取消");
  EXPECT_EQ(firstText(client->CallTool("echo_args", {{"message", "x"}}, limit())),
            R"({"message":"x"})");
}

TEST_F(ClientTest, ServerDyingMidCallFailsThatCallAndLaterOnes) {
  auto client = connect(FixtureCommand("toolbox.mjs"));
  ASSERT_TRUE(client);
  auto r = client->CallTool("crash", json::object(), limit());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "连接已关闭");
  auto later = client->CallTool("echo_args", {{"message", "x"}}, limit());
  ASSERT_FALSE(later);
  Status closed = client->Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "exit status 3");
}

TEST_F(ClientTest, HandshakeFailures) {
  LogCapture log;
  // Answers the first request (id 1) with "result" ahead of "id" and a version
  // we do not speak, after a line that is not JSON.
  const std::string oldVersion =
      "read l; echo 'starting up'; "
      "echo '{\"result\":{\"protocolVersion\":\"1999-01-01\",\"capabilities\":{}},"
      "\"id\":1,\"jsonrpc\":\"2.0\"}'; cat >/dev/null";
  struct Case {
    const char* what;
    std::vector<std::string> command;
    std::chrono::milliseconds limit;
    std::string error;
    bool timedOut;
  } cases[] = {
      {"exits at once", {"sh", "-c", "exit 0"}, 20000ms, "连接已关闭", false},
      {"unsupported version",
       {"sh", "-c", oldVersion},
       20000ms,
       "不支持的协议版本: 1999-01-01",
       false},
      {"never answers", {"sh", "-c", "cat >/dev/null"}, 500ms, "请求超时", true},
  };
  for (const auto& c : cases) {
    bool timedOut = !c.timedOut;
    auto r = Client::Connect(launchOf(c.command), "bad", CancellationToken().WithTimeout(c.limit),
                             &timedOut);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message, c.error) << c.what;
    EXPECT_EQ(timedOut, c.timedOut) << c.what;
  }
  EXPECT_TRUE(log.Contains("MCP服务器 bad 输出了无法解析的行 (不是有效的JSON): starting up"))
      << log.Text();
  EXPECT_TRUE(testing::OwnChildren().empty());
}

TEST_F(ClientTest, CloseEndsAServerThatIgnoresTheEndOfItsInput) {
  // server-everything keeps running when its stdin closes: the close must go on
  // to SIGTERM and still reap it.
  auto client = connect(testing::EverythingCommand());
  ASSERT_TRUE(client);
  pid_t pid = client->pid();
  Status st = client->Close({500ms, 5000ms, 5000ms});
  EXPECT_FALSE(st);
  EXPECT_TRUE(reaped(pid));
  auto after = client->Request("ping", json::object(), limit());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "连接已关闭");
}

} // namespace
} // namespace brivane::mcp
