// The terminal session end to end: the real OpenSSH client against the built
// server, which talks to a scripted chat service on loopback. Interactive
// sessions run "ssh -tt" with a pipe as its input, so the bytes written there
// reach the server's PTY as typed keys and the server's bytes come back raw.
#include "i18n/i18n.h"
#include "support/chat_service.h"
#include "support/server_harness.h"
#include "ui/banner.h"
#include "ui/colors.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace brivane {
namespace {

using testing::ChatReply;
using testing::ContentChunk;
using testing::FakeChatService;
using testing::kGuardTimeout;
using testing::Process;
using testing::ServerHarness;
using testing::SshOptions;
using testing::SshResult;

const std::vector<std::string> kModels = {"gpt-4o", "gpt-4o-mini", "claude-3"};

// What the session writes before the login lines: the banner, CR LF per line,
// then an empty line.
std::string bannerBytes() {
  std::string banner = GenerateBanner(), out;
  for (char c : banner) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out + "\r\n\r\n";
}

std::string prompt(const std::string& user, const std::string& model) {
  return FormatPrompt(user, ServiceHostLabel, model);
}

// The last user message the chat service received in request n.
std::string lastUserMessage(const testing::RecordedRequest& r) {
  auto j = r.Json();
  if (!j.is_object() || !j.contains("messages")) return "<no messages: " + r.body + ">";
  std::string last;
  for (const auto& m : j["messages"]) {
    if (m.value("role", "") == "user" && m["content"].is_string()) last = m["content"];
  }
  return last;
}

int countEntries(const std::string& dir) {
  int n = 0;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

class SessionE2E : public ::testing::Test {
protected:
  static void SetUpTestSuite() { (void)Init("zh-cn"); }

  SessionE2E()
      : server_({.yaml = "api:\n  base_url: " + testing::YamlQuote(chat_.BaseURL()) +
                         "\n  api_key: \"k\"\n  default_model: \"gpt-4o\"\n",
                 .sharedHostKey = true}) {
    chat_.SetModelIDs(kModels);
  }

  void SetUp() override { ASSERT_TRUE(server_.WaitReady()) << server_.Stderr(); }

  // An interactive session of the real client; its stdin stays open until the
  // test closes it or the process ends.
  Process interactive(const std::string& user, const std::string& flag = "-tt") {
    return Process(server_.Ssh().Spawn(SshOptions{.user = user, .flags = {flag}}));
  }

  // Waits until the output written after byte `from` holds the text; returns
  // the offset just past it (npos when it never came).
  static std::size_t waitAfter(const Process& p, std::size_t from, const std::string& text) {
    auto end = std::chrono::steady_clock::now() + kGuardTimeout;
    while (std::chrono::steady_clock::now() < end) {
      std::string out = p.Stdout();
      if (from <= out.size()) {
        std::size_t at = out.find(text, from);
        if (at != std::string::npos) return at + text.size();
      }
      // The client has ended and its output is complete: the text cannot come.
      if (p.WaitOutputClosed(testing::Millis(0)) && p.Stdout() == out) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "never saw " << ::testing::PrintToString(text) << " after byte " << from
                  << " in "
                  << ::testing::PrintToString(p.Stdout().substr(std::min(from, p.Stdout().size())));
    return std::string::npos;
  }

  // "exit" ends the session with the farewell as its last bytes. The
  // interactive session sends no exit status, so the client's own status
  // (255) says nothing and is not checked.
  void exitSession(Process& p, std::size_t from) {
    ASSERT_TRUE(p.WriteStdin("exit\r"));
    waitAfter(p, from, T("user.exit") + "\r\n");
    EXPECT_TRUE(p.WaitExit().has_value()) << "the session did not end";
    EXPECT_TRUE(p.WaitOutputClosed());
    EXPECT_TRUE(p.Stdout().ends_with(T("user.exit") + "\r\n"))
        << ::testing::PrintToString(p.Stdout().substr(from));
  }

  FakeChatService chat_;
  ServerHarness server_;
};

// The login screen byte for byte up to the first prompt, for a user name that
// matches one model, several, and none.
TEST_F(SessionE2E, LoginScreenUpToFirstPrompt) {
  struct Case {
    std::string user;
    std::string choice; // typed at the menu, empty when there is none
    std::string selection;
    std::string model;
  };
  std::string menuAll = "1. gpt-4o\r\n2. gpt-4o-mini\r\n3. claude-3\r\n";
  std::vector<Case> cases = {
      {"claude", "", T("model.auto_selected", "claude", "claude-3") + "\r\n", "claude-3"},
      {"gpt", "2",
       T("model.multiple_matches", "gpt") + "\r\n" + "1. gpt-4o\r\n2. gpt-4o-mini\r\n" +
           T("model.select_prompt") + "2\r\n" + T("model.selected", "gpt-4o-mini") + "\r\n",
       "gpt-4o-mini"},
      {"tester", "3",
       T("model.no_matches", "tester") + "\r\n" + menuAll + T("model.select_prompt") + "3\r\n" +
           T("model.selected", "claude-3") + "\r\n",
       "claude-3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    Process p = interactive(c.user);
    if (!c.choice.empty()) {
      ASSERT_NE(waitAfter(p, 0, T("model.select_prompt")), std::string::npos);
      ASSERT_TRUE(p.WriteStdin(c.choice + "\r"));
    }
    std::string expected = bannerBytes() + T("user.welcome") + ", " + c.user + "!\r\n" +
                           T("model.loading") + "\r\n" + c.selection + "\r\n" +
                           prompt(c.user, c.model);
    std::size_t end = waitAfter(p, 0, prompt(c.user, c.model));
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(p.Stdout().substr(0, end), expected);
    exitSession(p, end);
  }
}

// A question streams to the terminal and goes to the service with the chosen
// model; /help, /new and /history answer with their texts; "exit" says goodbye.
TEST_F(SessionE2E, QuestionAndCommands) {
  chat_.Enqueue(ChatReply::Stream({ContentChunk("Hello"), ContentChunk(", terminal")}));
  const std::string user = "claude", p0 = prompt(user, "claude-3");
  Process p = interactive(user);
  std::size_t at = waitAfter(p, 0, p0);
  ASSERT_NE(at, std::string::npos);

  ASSERT_TRUE(p.WriteStdin("hi there\r"));
  at = waitAfter(p, at, "Hello");
  at = waitAfter(p, at, ", terminal");
  at = waitAfter(p, at, p0);
  ASSERT_NE(at, std::string::npos);
  auto req = chat_.Requests().back();
  EXPECT_EQ(req.Json().value("model", ""), "claude-3");
  EXPECT_EQ(lastUserMessage(req), "hi there");

  ASSERT_TRUE(p.WriteStdin("/help\r"));
  at = waitAfter(p, at, ColorCyan("📋 可用的自定义命令:\r\n\r\n"));
  for (const char* cmd : {"/clear", "/help", "/history", "/model", "/new"})
    EXPECT_NE(p.Stdout().find(ColorYellow(cmd), at), std::string::npos) << cmd;
  at = waitAfter(p, at, "  • 直接输入消息与AI对话\r\n\r\n" + p0);

  ASSERT_TRUE(p.WriteStdin("/new\r"));
  at = waitAfter(p, at, ColorGreen("✅ 对话上下文已清空，开始新对话\r\n\r\n") + p0);
  ASSERT_TRUE(p.WriteStdin("/history\r"));
  at = waitAfter(p, at, ColorYellow("📝 当前对话历史为空\r\n\r\n") + p0);
  ASSERT_NE(at, std::string::npos);
  exitSession(p, at);
}

// Ctrl+C while the answer stalls: "^C" and a fresh prompt come at once, then the
// cancelled turn reports its interruption; the session goes on.
TEST_F(SessionE2E, CtrlCDuringStalledAnswer) {
  chat_.Enqueue(ChatReply::Stream({ContentChunk("partial")}, false).Then(ChatReply::End::Stall));
  const std::string user = "claude", p0 = prompt(user, "claude-3");
  Process p = interactive(user);
  std::size_t at = waitAfter(p, 0, p0);
  ASSERT_TRUE(p.WriteStdin("slow one\r"));
  at = waitAfter(p, at, "partial");
  ASSERT_NE(at, std::string::npos);
  ASSERT_TRUE(p.WriteStdin("\x03"));
  std::size_t cut = waitAfter(p, at, "\r\n^C\r\n" + p0);
  ASSERT_NE(cut, std::string::npos);
  at = waitAfter(p, at, "\r\n[已中断]\r\n");
  ASSERT_NE(at, std::string::npos);
  EXPECT_LT(cut, at) << "the prompt came after the interruption text";
  at = std::max(at, cut);
  exitSession(p, at);
}

// "ssh host question": the exec lead text goes before the question, the answer
// to stdout, and the exit status says whether the answer came.
TEST_F(SessionE2E, ExecCommand) {
  struct Case {
    const char* name;
    ChatReply reply;
    int status;
    std::string inOut;
  };
  std::vector<Case> cases = {
      {"answered", ChatReply::Stream({ContentChunk("four")}), 0, "four"},
      {"service fails", ChatReply::Status(500, R"({"error":{"message":"boom"}})"), 1, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = chat_.RequestCount();
    chat_.Enqueue(c.reply);
    SshResult r = server_.RunSsh({.user = "claude", .args = {"what", "is 2+2"}});
    EXPECT_EQ(r.exitCode, c.status) << r.out << r.err;
    EXPECT_NE(r.out.find(c.inOut), std::string::npos) << r.out;
    auto reqs = chat_.Requests();
    ASSERT_GT(reqs.size(), before);
    EXPECT_EQ(lastUserMessage(reqs.back()), "请回答以下问题或执行以下任务：\n\nwhat is 2+2");
  }
}

// Input piped into "ssh -T host": text is answered with the stdin lead text,
// a binary signature is refused without asking the service, and 8192 bytes
// (a whole read buffer) arrive whole.
TEST_F(SessionE2E, PipedInput) {
  std::string big;
  for (int i = 0; big.size() < 8192; ++i)
    big += "line " + std::to_string(i) + " of the piped text\n";
  big.resize(8191);
  big += "\n";
  const std::string refused = "错误：检测到非文本内容（如图片、PDF等二进制文件）\r\n"
                              "本系统仅支持处理纯文本内容，请确保输入的是文本文件。\r\n"
                              "支持的格式：.txt, .md, .log, .json, .yaml, .xml 等文本文件\r\n";
  struct Case {
    const char* name;
    std::string input;
    bool answered;
  };
  std::vector<Case> cases = {
      {"text", "text\n", true},
      {"8192 bytes", big, true},
      {"PNG", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "rest of the image", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = chat_.RequestCount();
    chat_.Enqueue(ChatReply::Stream({ContentChunk("understood")}));
    SshResult r = server_.RunSsh({.user = "claude", .input = c.input, .flags = {"-T"}});
    if (c.answered) {
      EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
      EXPECT_NE(r.out.find("understood"), std::string::npos) << r.out;
      ASSERT_EQ(chat_.RequestCount(), before + 1);
      EXPECT_EQ(lastUserMessage(chat_.Requests().back()),
                "请分析以下内容并提供相关的帮助或建议：\n\n" + c.input);
    } else {
      EXPECT_NE(r.exitCode, 0);
      EXPECT_EQ(r.out, refused);
      EXPECT_EQ(chat_.RequestCount(), before);
    }
  }
}

// "ssh -T host" with nothing piped: after the probe the session is the
// interactive one, and a line typed then reaches the input loop.
TEST_F(SessionE2E, UnpipedNoPtyBecomesInteractive) {
  chat_.Enqueue(ChatReply::Stream({ContentChunk("late answer")}));
  const std::string user = "claude", p0 = prompt(user, "claude-3");
  Process p = interactive(user, "-T");
  std::size_t at = waitAfter(p, 0, p0);
  ASSERT_NE(at, std::string::npos);
  EXPECT_TRUE(server_.WaitForStderr("读取超时，没有检测到stdin数据"));
  ASSERT_TRUE(p.WriteStdin("typed later\r"));
  at = waitAfter(p, at, "late answer");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(lastUserMessage(chat_.Requests().back()), "typed later");
  exitSession(p, at);
}

// A client killed while its answer stalls: the session ends, and the server's
// threads and descriptors return to what they were before it.
TEST_F(SessionE2E, ClientKilledMidAnswerLeavesNothingBehind) {
  const std::string proc = "/proc/" + std::to_string(server_.Pid());
  // One whole session first, so that what the server sets up once (the HTTP
  // client's globals, the model cache) is in the baseline.
  ASSERT_EQ(server_.RunSsh({.user = "claude", .args = {"warm up"}}).exitCode, 0);
  auto settled = [&](int threads, int fds) {
    return countEntries(proc + "/task") == threads && countEntries(proc + "/fd") == fds;
  };
  // The warm-up's own session may still be winding down: wait until the counts
  // hold still over two reads.
  int threads = -1, fds = -1;
  auto end = std::chrono::steady_clock::now() + kGuardTimeout;
  while (!settled(threads, fds) && std::chrono::steady_clock::now() < end) {
    threads = countEntries(proc + "/task");
    fds = countEntries(proc + "/fd");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_GT(threads, 0);

  chat_.Enqueue(
      ChatReply::Stream({ContentChunk("half an ans")}, false).Then(ChatReply::End::Stall));
  {
    Process p = interactive("claude");
    ASSERT_NE(waitAfter(p, 0, prompt("claude", "claude-3")), std::string::npos);
    ASSERT_TRUE(p.WriteStdin("question\r"));
    ASSERT_NE(waitAfter(p, 0, "half an ans"), std::string::npos);
    EXPECT_GT(countEntries(proc + "/task"), threads);
    p.Signal(SIGKILL);
    p.WaitExit();
  }
  end = std::chrono::steady_clock::now() + kGuardTimeout;
  while (!settled(threads, fds) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(countEntries(proc + "/task"), threads);
  EXPECT_EQ(countEntries(proc + "/fd"), fds);
}

} // namespace
} // namespace brivane
