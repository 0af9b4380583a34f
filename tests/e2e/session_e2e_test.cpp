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
#include <regex>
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

const std::string kUp = "\x1b[A", kDown = "\x1b[B", kRight = "\x1b[C", kLeft = "\x1b[D";

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += s;
  return out;
}

// The line editor's redraw: back to column 0, erase to the end, the prompt,
// the line, then one cursor-left per column from the cursor to the end.
std::string redraw(const std::string& prompt, const std::string& line = "", int back = 0) {
  return "\r\x1b[K" + prompt + line + repeat(kLeft, back);
}

// The redraws that typing a plain ASCII text shows, one per character.
std::string typed(const std::string& prompt, const std::string& text) {
  std::string out;
  for (std::size_t n = 1; n <= text.size(); ++n)
    out += redraw(prompt, text.substr(0, n));
  return out;
}

const std::string kHelp =
    ColorCyan("📋 可用的自定义命令:\r\n\r\n") + "  " + ColorYellow("/clear") + "    清空屏幕\r\n" +
    "  " + ColorYellow("/help") + "     显示帮助信息和可用命令\r\n" + "  " +
    ColorYellow("/history") + "  查看当前对话的历史记录\r\n" + "  " + ColorYellow("/model") +
    "    切换AI模型\r\n" + "  " + ColorYellow("/new") + "      清空上下文，开始新对话\r\n" +
    "\r\n" + ColorGreen("💡 提示:\r\n") + "  • 使用 Tab 键可以自动补全命令\r\n" +
    "  • 输入 'exit' 或 'quit' 退出程序\r\n" + "  • 直接输入消息与AI对话\r\n\r\n";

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

  // Sends each step's keys once the bytes of the step before have arrived, and
  // checks that the terminal's next bytes are exactly the step's ones.
  struct Step {
    std::string name;
    std::string keys;
    std::string expect;
  };
  static std::size_t play(Process& p, std::size_t at, const std::vector<Step>& steps) {
    for (const auto& s : steps) {
      SCOPED_TRACE(s.name);
      if (at == std::string::npos) return at;
      if (!p.WriteStdin(s.keys)) {
        ADD_FAILURE() << "the client no longer takes input";
        return std::string::npos;
      }
      std::size_t end = waitAfter(p, at, s.expect);
      if (end == std::string::npos) return end;
      EXPECT_EQ(::testing::PrintToString(p.Stdout().substr(at, end - at)),
                ::testing::PrintToString(s.expect));
      at = end;
    }
    return at;
  }

  // The chat requests the service received, without the model-list look-ups.
  std::vector<testing::RecordedRequest> chatRequests() const {
    std::vector<testing::RecordedRequest> out;
    for (auto& r : chat_.Requests())
      if (r.method == "POST") out.push_back(r);
    return out;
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

// The line editor's keys through the real client, each answered by exactly the
// redraw bytes of the key map: a Chinese character takes two columns, Backspace
// and Left at the start write nothing, the Delete key's tilde lands in the line,
// history browsing stops at the oldest entry, Tab shows the help or completes.
TEST_F(SessionE2E, LineEditorKeysWriteExactBytes) {
  const std::string user = "claude", p0 = prompt(user, "claude-3");
  const std::string answered = "\r\nok\r\n" + p0; // Enter, the default answer, the prompt
  Process p = interactive(user);
  std::size_t at = waitAfter(p, 0, p0);
  ASSERT_NE(at, std::string::npos);
  at = play(p, at,
            {
                {"Up with no history", kUp, redraw(p0)},
                {"typing", "a", redraw(p0, "a")},
                {"a Chinese character", "中", redraw(p0, "a中")},
                {"Left over it", kLeft, kLeft + kLeft},
                {"Left over a", kLeft, kLeft},
                // Left and Backspace at the start write nothing; Ctrl+E then redraws.
                {"at the start", kLeft + "\x7f" + "\x05", redraw(p0, "a中")},
                {"Ctrl+A", "\x01", redraw(p0, "a中", 3)},
                {"Right over a", kRight, kRight},
                {"insert before it", "b", redraw(p0, "ab中", 2)},
                {"Right over it", kRight, kRight + kRight},
                {"Right at the end", kRight + "\x01", redraw(p0, "ab中", 4)},
                {"Ctrl+E", "\x05", redraw(p0, "ab中")},
                {"Backspace 7F", "\x7f", redraw(p0, "ab")},
                {"Backspace 08", "\x08", redraw(p0, "a")},
                {"Delete key", "\x1b[3~", redraw(p0, "a~")},
                // Line feed and Ctrl+D do nothing; only carriage return sends.
                {"Enter", "\n\x04\r", answered},
                {"Exit in capitals", "Exit\r", typed(p0, "Exit") + answered},
                {"Up", kUp, redraw(p0, "Exit")},
                {"Up again", kUp, redraw(p0, "a~")},
                {"Up at the oldest", kUp, redraw(p0, "a~")},
                {"Down", kDown, redraw(p0, "Exit")},
                {"Down past the newest", kDown, redraw(p0)},
                {"Down when not browsing", "z" + kDown, redraw(p0, "z") + redraw(p0)},
                {"Tab on an empty line", "\t", "\r\n" + kHelp + p0},
                {"typing /h", "/h", typed(p0, "/h")},
            });
  ASSERT_NE(at, std::string::npos);
  auto reqs = chatRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(lastUserMessage(reqs[0]), "a~");
  EXPECT_EQ(lastUserMessage(reqs[1]), "Exit");

  // "/h" begins two names, shown in no fixed order: the first Tab shows one of
  // them, the second completes the shown one with a blank.
  ASSERT_TRUE(p.WriteStdin("\t"));
  std::size_t shownAt = waitAfter(p, at, redraw(p0, "/h"));
  ASSERT_NE(shownAt, std::string::npos);
  auto end = std::chrono::steady_clock::now() + kGuardTimeout;
  while (p.Stdout().size() <= shownAt && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(p.Stdout().size(), shownAt);
  const std::string shown = p.Stdout()[shownAt] == 'e' ? "/help" : "/history";
  at = play(p, at,
            {
                {"first Tab", "", redraw(p0, shown)},
                {"second Tab", "\t", redraw(p0, shown + " ")},
                {"Ctrl+C clears the line", "\x03", "\r\n^C\r\n" + p0},
                {"quit", "quit\r", typed(p0, "quit") + "\r\n" + T("user.exit") + "\r\n"},
            });
  ASSERT_NE(at, std::string::npos);
  EXPECT_TRUE(p.WaitExit().has_value()) << "the session did not end";
  EXPECT_TRUE(p.WaitOutputClosed());
  EXPECT_EQ(p.Stdout().size(), at) << ::testing::PrintToString(p.Stdout().substr(at));
}

// /history cuts a 300-byte answer to 200 bytes and "..."; /clear redraws the
// banner; /model switches (the prompt and the next request follow), keeps an
// unchanged choice, refuses invalid numbers and is cancelled by Ctrl+C.
TEST_F(SessionE2E, HistoryClearAndModelCommands) {
  const std::string head = std::string(190, 'h') + "0123456789", tail(100, 't');
  chat_.Enqueue(ChatReply::Stream({ContentChunk(head), ContentChunk(tail)}));
  const std::string user = "claude", p0 = prompt(user, "claude-3"), p1 = prompt(user, "gpt-4o");
  Process p = interactive(user);
  std::size_t at = waitAfter(p, 0, p0);
  ASSERT_NE(at, std::string::npos);
  at = play(p, at,
            {
                {"question", "q\r", typed(p0, "q") + "\r\n" + head + tail + "\r\n" + p0},
                {"/history typed", "/history", typed(p0, "/history")},
            });
  ASSERT_NE(at, std::string::npos);

  // The entries carry the server's local time; it is read back from the
  // output and checked for its shape.
  ASSERT_TRUE(p.WriteStdin("\r"));
  std::size_t end = waitAfter(p, at, ColorCyan("📊 总计: 2 条对话消息\r\n\r\n") + p0);
  ASSERT_NE(end, std::string::npos);
  const std::string out = p.Stdout().substr(at, end - at);
  auto timeAfter = [&](const std::string& mark) {
    std::size_t i = out.find(mark + " [\x1b[97m");
    std::string t = i == std::string::npos ? "" : out.substr(i + mark.size() + 7, 8);
    EXPECT_TRUE(std::regex_match(t, std::regex("[0-2][0-9]:[0-5][0-9]:[0-5][0-9]"))) << t;
    return t;
  };
  const std::string expected =
      "\r\n" + ColorCyan("📝 对话历史记录:\r\n\r\n") + "👤 [" + ColorWhite(timeAfter("👤")) + "] " +
      ColorGreen("用户") + " " + ColorWhite("#1") + ":\r\n" + "  q\r\n\r\n" + "🤖 [" +
      ColorWhite(timeAfter("🤖")) + "] " + ColorBlue("助手") + " " + ColorWhite("#2") + ":\r\n" +
      "  " + head + "...\r\n\r\n" + ColorCyan("📊 总计: 2 条对话消息\r\n\r\n") + p0;
  EXPECT_EQ(::testing::PrintToString(out), ::testing::PrintToString(expected));
  at = end;

  auto menu = [](const std::string& current) {
    return "\r\n" + ColorCyan("🔄 正在加载模型列表...\r\n") + "当前模型: " + ColorYellow(current) +
           "\r\n\r\n" + ColorCyan("📋 可用模型:\r\n") + ColorWhite("1") + ". " +
           ColorYellow("gpt-4o") + "\r\n" + ColorWhite("2") + ". " + ColorYellow("gpt-4o-mini") +
           "\r\n" + ColorWhite("3") + ". " + ColorYellow("claude-3") + "\r\n" + "\r\n" +
           ColorCyan("请选择模型 (输入数字，按 Ctrl+C 取消): ");
  };
  const std::string invalid = ColorRed("❌ 无效选择，请重新输入: ");
  at = play(p, at,
            {
                {"/clear", "/clear\r",
                 typed(p0, "/clear") + "\r\n\x1b[2J\x1b[H" + bannerBytes() +
                     ColorGreen("🧹 屏幕已清空\r\n\r\n") + p0},
                {"/model menu", "/model\r", typed(p0, "/model") + menu("claude-3")},
                {"switch", "1\r", "1\r\n✅ 已切换到模型: " + ColorGreen("gpt-4o") + "\r\n\r\n" + p1},
                {"question to the new model", "m\r", typed(p1, "m") + "\r\nok\r\n" + p1},
                {"/model again", "/model\r", typed(p1, "/model") + menu("gpt-4o")},
                {"unchanged", "1\r", "1\r\n" + ColorYellow("ℹ️  模型未更改\r\n\r\n") + p1},
                {"/model once more", "/model\r", typed(p1, "/model") + menu("gpt-4o")},
                // Enter and Backspace on an empty input write nothing, nor do letters.
                {"zero",
                 "\r\x7f"
                 "x0\r",
                 "0\r\n" + invalid},
                {"above the list", "4\r", "4\r\n" + invalid},
                {"Backspace", "2\x7f", "2\b \b"},
                {"Ctrl+C", "\x03", "\r\n" + ColorYellow("❌ 模型切换已取消\r\n\r\n") + p1},
            });
  ASSERT_NE(at, std::string::npos);
  auto reqs = chatRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Json().value("model", ""), "claude-3");
  EXPECT_EQ(reqs[1].Json().value("model", ""), "gpt-4o");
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
  // The turn's own prompt follows its notice; until then the session is busy
  // and would ignore the "exit" below.
  at = waitAfter(p, std::max(at, cut), p0);
  exitSession(p, at);
}

// While an answer runs, typed characters, Backspace, Tab, Enter and Ctrl+A
// write nothing and send nothing; Up still redraws the line from the history.
TEST_F(SessionE2E, KeysWhileBusy) {
  chat_.Enqueue(ChatReply::Stream({ContentChunk("partial")}, false).Then(ChatReply::End::Stall));
  const std::string user = "claude", p0 = prompt(user, "claude-3");
  Process p = interactive(user);
  std::size_t at = waitAfter(p, 0, p0);
  ASSERT_NE(at, std::string::npos);
  at = play(p, at,
            {
                {"question", "slow\r", typed(p0, "slow") + "\r\npartial"},
                {"ignored keys, then Up", "x\x7f\t\r\x01" + kUp, redraw(p0, "slow")},
            });
  ASSERT_NE(at, std::string::npos);
  // Ctrl+C ends it. Its own lines and the turn's notice and prompt come from
  // two tasks in either order: the session is idle again once both prompts came.
  ASSERT_TRUE(p.WriteStdin("\x03"));
  EXPECT_NE(waitAfter(p, at, "\r\n^C\r\n" + p0), std::string::npos);
  EXPECT_NE(waitAfter(p, at, "\r\n[已中断]\r\n"), std::string::npos);
  at = waitAfter(p, waitAfter(p, at, p0), p0);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(chatRequests().size(), 1u);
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
  // The prompt after the answer: before it the session is busy and ignores "exit".
  at = waitAfter(p, at, "late answer\r\n" + p0);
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
