/*
 * Tests for the slash-command handler drive handleCustomCommand through an in-memory channel and a
 * scripted assistant, and check three things: the exact bytes written, the value returned and the
 * notes left in ConversationHistory. The Commands fixture discards earlier output before each Run,
 * so each assertion sees one command's output, and keeps the return value in result. Colour
 * escapes and CR LF line ends are part of every expected string, so any change to wording or
 * colours must be mirrored here. truncateForDisplay and getCommandMatches are tested on their own.
 */
#include "session/commands.h"

#include "config/config.h"
#include "support/memory_channel.h"
#include "scripted_assistant.h"
#include "ui/banner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

namespace brivane {
namespace {

using testing::MemoryChannel;
using testing::ScriptedAssistant;

// The full help listing, byte for byte, with commands in the order the handler prints them.
const std::string kHelp = "\x1b[96m📋 可用的自定义命令:\r\n\r\n\x1b[0m"
                          "  \x1b[93m/clear\x1b[0m    清空屏幕\r\n"
                          "  \x1b[93m/help\x1b[0m     显示帮助信息和可用命令\r\n"
                          "  \x1b[93m/history\x1b[0m  查看当前对话的历史记录\r\n"
                          "  \x1b[93m/model\x1b[0m    切换AI模型\r\n"
                          "  \x1b[93m/new\x1b[0m      清空上下文，开始新对话\r\n"
                          "\r\n"
                          "\x1b[92m💡 提示:\r\n\x1b[0m"
                          "  • 使用 Tab 键可以自动补全命令\r\n"
                          "  • 输入 'exit' 或 'quit' 退出程序\r\n"
                          "  • 直接输入消息与AI对话\r\n\r\n";

const std::string kHistoryEmpty = "\x1b[93m📝 当前对话历史为空\r\n\r\n\x1b[0m";

// Formats a stored timestamp as local HH:MM:SS, as the history listing does, so expectations
// follow the recorded message rather than the time the test runs. localtime_r is the POSIX
// reentrant form.
std::string clock(const ConversationMessage& m) {
  std::time_t t = std::chrono::system_clock::to_time_t(m.Timestamp);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
  return buf;
}

struct Commands : ::testing::Test {
  MemoryChannel channel;
  ScriptedAssistant assistant;
  ConversationHistory history;

  // Taking output first empties the channel, so the returned string holds only this command's
  // writes.
  std::string Run(const std::string& line) {
    channel.TakeOutput();
    result = handleCustomCommand(channel, assistant, line, history, "prompt> ");
    return channel.TakeOutput();
  }
  // Flattens history into "role:content" strings so whole histories compare in one assertion.
  std::vector<std::string> Notes() {
    std::vector<std::string> out;
    for (const auto& m : history.GetMessages())
      out.push_back(m.Role + ":" + m.Content);
    return out;
  }
  std::string result;
};

TEST_F(Commands, HelpIgnoresFurtherWordsAndRecordsANote) {
  // Words after /help are ignored, but the whole line is recorded as the user's, followed by a
  // system note.
  EXPECT_EQ(Run("/help  me please"), kHelp);
  EXPECT_EQ(Notes(), (std::vector<std::string>{"user:/help  me please", "system:显示了帮助信息"}));
}

TEST_F(Commands, UnknownCommandsAreCaseSensitiveAndRecorded) {
  // Matching is case-sensitive, so "/HELP" is unknown; unknown commands record only the user line,
  // with no system note.
  EXPECT_EQ(Run("/HELP"), "未知命令: /HELP\r\n输入 /help 查看可用命令\r\n");
  EXPECT_EQ(Run("/"), "未知命令: /\r\n输入 /help 查看可用命令\r\n");
  EXPECT_EQ(Notes(), (std::vector<std::string>{"user:/HELP", "user:/"}));
}

TEST_F(Commands, NewClearsBothHistoriesAndHistoryThenShowsNothing) {
  history.AddMessage("user", "hello");
  history.AddMessage("assistant", "hi");
  // The assistant's context is cleared once and the local history is left with only the
  // confirmation note.
  EXPECT_EQ(Run("/new"), "\x1b[92m✅ 对话上下文已清空，开始新对话\r\n\r\n\x1b[0m");
  EXPECT_EQ(assistant.clears, 1);
  EXPECT_EQ(Notes(), std::vector<std::string>{"system:清空了对话上下文，开始新对话"});
  EXPECT_EQ(Run("/history"), kHistoryEmpty);
  // An empty /history records nothing but its own command line.
  EXPECT_EQ(Notes().size(), 2u);
}

// /history lists only conversation: the "/model" command line and the system note are left out,
// numbering counts shown messages only (#1, #2), and each line of a multi-line message is indented
// by two spaces. The answer is 199 + 3 + 4 bytes, so a 200-byte cut would split 中 and falls back
// to 199 bytes.
TEST_F(Commands, HistoryShowsConversationOnlyAndCutsLongAnswers) {
  std::string answer = std::string(199, 'a') + "中" + "tail"; // the cut falls inside 中
  history.AddMessage("user", "/model");
  history.AddMessage("user", "question\nline two");
  history.AddMessage("system", "note");
  history.AddMessage("assistant", answer);
  auto messages = history.GetMessages();
  std::string out = Run("/history");
  std::string expected = "\x1b[96m📝 对话历史记录:\r\n\r\n\x1b[0m";
  expected += "👤 [\x1b[97m" + clock(messages[1]) +
              "\x1b[0m] \x1b[92m用户\x1b[0m \x1b[97m#1\x1b[0m:\r\n  question\r\n  line two\r\n\r\n";
  expected += "🤖 [\x1b[97m" + clock(messages[3]) +
              "\x1b[0m] \x1b[94m助手\x1b[0m \x1b[97m#2\x1b[0m:\r\n  " + std::string(199, 'a') +
              "...\r\n\r\n";
  expected += "\x1b[96m📊 总计: 2 条对话消息\r\n\r\n\x1b[0m";
  EXPECT_EQ(out, expected);
  // The closing note counts the two shown messages, not the four stored.
  EXPECT_EQ(Notes().back(), "system:查看了对话历史，共2条对话消息");
}

// The limit is in bytes. Text of exactly 200 bytes is unchanged; longer text is cut at the last
// character boundary within 200 bytes and gets "...". For example 198 + 3 bytes for 中 exceed 200,
// so 中 is dropped, while 197 + 3 fit exactly and 中 stays.
TEST(TruncateForDisplay, CutsOnCharacterBoundaries) {
  struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {std::string(200, 'x'), std::string(200, 'x')},
      {std::string(300, 'x'), std::string(200, 'x') + "..."},
      {std::string(198, 'x') + "中yy", std::string(198, 'x') + "..."},
      {std::string(197, 'x') + "中yy", std::string(197, 'x') + "中..."},
      {std::string(199, 'x') + "😀", std::string(199, 'x') + "..."},
      // Not UTF-8 at all: a run of continuation bytes is cut where it falls.
      {std::string(300, '\x80'), std::string(200, '\x80') + "..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncateForDisplay(c.text, 200), c.shown) << c.text.size();
  }
}

TEST_F(Commands, ClearRedrawsTheBannerWithLineEnds) {
  std::string reference;
  // The reference is the banner with each LF turned into CR LF, as the terminal output expects.
  for (char c : GenerateBanner())
    reference += c == '\n' ? std::string("\r\n") : std::string(1, c);
  reference += "\r\n\r\n"; // the last piece's line end, then one more
  const std::string head = "\x1b[2J\x1b[H";
  const std::string tail = "\x1b[92m🧹 屏幕已清空\r\n\r\n\x1b[0m";
  std::string out = Run("/clear");
  ASSERT_TRUE(out.starts_with(head) && out.ends_with(tail)) << out;
  // The banner's build line shows the current time when the build time is
  // unknown, so the banner is compared by shape: the same pieces, each ending
  // in CR LF, no bare line feed.
  std::string banner = out.substr(head.size(), out.size() - head.size() - tail.size());
  // Counts CR LF pairs, searching past each match so none is counted twice.
  auto lines = [](const std::string& text) {
    std::size_t n = 0;
    for (std::size_t i = text.find("\r\n"); i != std::string::npos; i = text.find("\r\n", i + 2))
      ++n;
    return n;
  };
  EXPECT_EQ(lines(banner), lines(reference));
  // As many LF bytes as CR LF pairs means every LF is preceded by CR.
  EXPECT_EQ(static_cast<std::size_t>(std::count(banner.begin(), banner.end(), '\n')),
            lines(banner));
  EXPECT_TRUE(banner.ends_with("\r\n\r\n\r\n"));
  // Only the leading 300 bytes are compared exactly; the rest is checked by shape above.
  EXPECT_EQ(banner.substr(0, 300), reference.substr(0, 300));
  EXPECT_EQ(Notes().back(), "system:清空了屏幕");
}

// The scripted assistant offers m1, m2 and m3 with m1 current; the menu numbers them from 1 and
// ends on a prompt with no line end.
const std::string kModelMenu = "\x1b[96m🔄 正在加载模型列表...\r\n\x1b[0m"
                               "当前模型: \x1b[93mm1\x1b[0m\r\n\r\n"
                               "\x1b[96m📋 可用模型:\r\n\x1b[0m"
                               "\x1b[97m1\x1b[0m. \x1b[93mm1\x1b[0m\r\n"
                               "\x1b[97m2\x1b[0m. \x1b[93mm2\x1b[0m\r\n"
                               "\x1b[97m3\x1b[0m. \x1b[93mm3\x1b[0m\r\n"
                               "\r\n\x1b[96m请选择模型 (输入数字，按 Ctrl+C 取消): \x1b[0m";

// Each case gets a fresh channel, assistant and history, with all reads queued before the command
// runs. The cases show the rules: Backspace on an empty entry, letters, escape sequences and an
// empty Enter write nothing; Backspace after a digit echoes "\b \b"; Ctrl+C cancels; 0, 4 and a
// number too large to read are refused; leading zeros still give 2; a 0xff byte discards the rest
// of its read, "1\r" included.
TEST_F(Commands, ModelChoice) {
  const std::string invalid = "\x1b[91m❌ 无效选择，请重新输入: \x1b[0m";
  struct {
    const char* name;
    std::vector<std::string> reads;
    std::string after; // what follows the menu
    std::string result;
    std::string model;
  } cases[] = {
      {"switch", {"2\r"}, "2\r\n✅ 已切换到模型: \x1b[92mm2\x1b[0m\r\n\r\n", "m2", "m2"},
      {"unchanged", {"1\r"}, "1\r\n\x1b[93mℹ️  模型未更改\r\n\r\n\x1b[0m", "", "m1"},
      {"cancelled", {"2\x03"}, "2\r\n\x1b[93m❌ 模型切换已取消\r\n\r\n\x1b[0m", "", "m1"},
      {"zero and too large are refused, then a valid one",
       {"0\r", "4\r", "3\r"},
       "0\r\n" + invalid + "4\r\n" + invalid + "3\r\n✅ 已切换到模型: \x1b[92mm3\x1b[0m\r\n\r\n",
       "m3",
       "m3"},
      {"Backspace, letters, escapes and empty Enter",
       {"\x7f\r", "x\x1b[A1\x7f", "3\r"},
       "1\b \b3\r\n✅ 已切换到模型: \x1b[92mm3\x1b[0m\r\n\r\n",
       "m3",
       "m3"},
      {"leading zeros do not count",
       {"00000000002\r"},
       "00000000002\r\n✅ 已切换到模型: \x1b[92mm2\x1b[0m\r\n\r\n",
       "m2",
       "m2"},
      {"a number too large to read is refused",
       {"99999999999999999999\r", "1\r"},
       "99999999999999999999\r\n" + invalid + "1\r\n\x1b[93mℹ️  模型未更改\r\n\r\n\x1b[0m",
       "",
       "m1"},
      {"an invalid byte drops the rest of its read",
       {"\xff"
        "1\r",
        "2\r"},
       "2\r\n✅ 已切换到模型: \x1b[92mm2\x1b[0m\r\n\r\n",
       "m2",
       "m2"},
  };
  for (const auto& c : cases) {
    MemoryChannel ch;
    ScriptedAssistant a;
    ConversationHistory h;
    for (const auto& r : c.reads)
      ch.Feed(r);
    // The chosen model name comes back only on a real switch; unchanged or cancelled gives "".
    std::string chosen = handleCustomCommand(ch, a, "/model", h, "p");
    EXPECT_EQ(ch.Output(), kModelMenu + c.after) << c.name;
    EXPECT_EQ(chosen, c.result) << c.name;
    EXPECT_EQ(a.GetCurrentModel(), c.model) << c.name;
    // One note when the model stays, a second one when it switches.
    std::size_t notes = c.result.empty() ? 1 : 2;
    EXPECT_EQ(h.GetMessages().size(), notes) << c.name;
  }
}

// With input closed before a choice is made, the configured default model is taken. The global
// setting is cleared at the end because EXPECT failures do not stop the test, keeping later tests
// free of it.
TEST_F(Commands, ModelChoiceOnAClosedChannelTakesTheDefaultModel) {
  GlobalConfig.API.DefaultModel = "fallback";
  channel.CloseInput();
  EXPECT_NE(Run("/model").find("✅ 已切换到模型: \x1b[92mfallback\x1b[0m"), std::string::npos);
  EXPECT_EQ(result, "fallback");
  GlobalConfig.API.DefaultModel.clear();
}

// A listing error and an empty listing each print a message, record it as a system note and leave
// the current model at m1.
TEST_F(Commands, ModelListFailures) {
  assistant.models = Error{"连接失败: refused"};
  EXPECT_EQ(Run("/model"), "\x1b[96m🔄 正在加载模型列表...\r\n\x1b[0m"
                           "\x1b[91m❌ 获取模型列表失败: 连接失败: refused\r\n\r\n\x1b[0m");
  EXPECT_EQ(Notes().back(), "system:获取模型列表失败: 连接失败: refused");
  assistant.models = std::vector<std::string>{};
  EXPECT_EQ(Run("/model"), "\x1b[96m🔄 正在加载模型列表...\r\n\x1b[0m"
                           "\x1b[93m⚠️  没有找到可用的模型\r\n\r\n\x1b[0m");
  EXPECT_EQ(Notes().back(), "system:没有找到可用的模型");
  EXPECT_EQ(assistant.GetCurrentModel(), "m1");
}

// Prefix matching is case-sensitive and returns matches in table order; "/" matches all five
// commands, and a trailing space matches none.
TEST(CommandTable, MatchesByPrefix) {
  EXPECT_EQ(getCommandMatches("/h"), (std::vector<std::string>{"/help", "/history"}));
  EXPECT_EQ(getCommandMatches("/n"), std::vector<std::string>{"/new"});
  EXPECT_EQ(getCommandMatches("/").size(), 5u);
  EXPECT_TRUE(getCommandMatches("/H").empty());
  EXPECT_TRUE(getCommandMatches("/help ").empty());
}

} // namespace
} // namespace brivane
