/*
 * Implements the session's slash commands. handleCustomCommand splits a line into words, records
 * it as a user message, and dispatches the first word through the table that getCustomCommands
 * rebuilds on each call, passing the rest as arguments. Handlers write CR LF terminated text to
 * the channel, mostly note what they did as system messages, and return non-empty only when /model
 * switched the model. The model picker reads raw channel bytes and echoes digits and erasures
 * itself.
 */
#include "session/commands.h"

#include "config/config.h"
#include "session/terminal.h"
#include "session/utf8.h"
#include "ui/banner.h"
#include "ui/colors.h"
#include "util/format.h"

#include <ctime>

namespace brivane {

namespace {

// This is a byte limit, not a character count; truncateForDisplay pulls each cut back to a UTF-8
// boundary.
constexpr std::size_t kHistoryPreviewBytes = 200;

// The order /help lists the commands in (the table itself has no fixed order).
constexpr std::string_view kHelpOrder[] = {"/clear", "/help", "/history", "/model", "/new"};

// Write results are discarded, so a command carries on even when the channel stops taking output.
void write(SessionChannel& channel, std::string_view text) {
  (void)channel.Write(text);
}

std::string clockTime(std::chrono::system_clock::time_point t) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  // localtime_r fills the caller's struct, so sessions on other threads do not share the static
  // buffer that localtime uses.
  localtime_r(&seconds, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
  return buf;
}

} // namespace

std::map<std::string, CustomCommand> getCustomCommands() {
  std::map<std::string, CustomCommand> table;
  auto add = [&](std::string name, std::string description, CommandHandler handler) {
    table.emplace(name, CustomCommand{name, std::move(description), std::move(handler)});
  };
  add("/help", "显示帮助信息和可用命令", handleHelpCommand);
  add("/new", "清空上下文，开始新对话", handleNewCommand);
  add("/history", "查看当前对话的历史记录", handleHistoryCommand);
  add("/clear", "清空屏幕", handleClearCommand);
  add("/model", "切换AI模型", handleModelCommand);
  return table;
}

std::vector<std::string> getCommandMatches(std::string_view prefix) {
  std::vector<std::string> matches;
  for (const auto& [name, command] : getCustomCommands()) {
    // An empty prefix matches every command; the map yields matches sorted by name.
    if (name.starts_with(prefix)) matches.push_back(name);
  }
  return matches;
}

std::string handleCustomCommand(SessionChannel& channel, ChatAssistant& assistant,
                                const std::string& line, ConversationHistory& history,
                                const std::string& prompt) {
  std::vector<std::string> words = SplitFields(line);
  // A blank line is neither recorded nor answered.
  if (words.empty()) return "";
  // The line is recorded before lookup, so unknown commands enter the history too; /history later
  // hides user lines starting with "/".
  history.AddMessage("user", line);
  auto table = getCustomCommands();
  auto it = table.find(words[0]);
  if (it != table.end()) {
    std::vector<std::string> args(words.begin() + 1, words.end());
    return it->second.Handler(channel, assistant, args, history, prompt);
  }
  write(channel, Sprintf("未知命令: %s\r\n", words[0]));
  write(channel, "输入 /help 查看可用命令\r\n");
  return "";
}

std::string handleHelpCommand(SessionChannel& channel, ChatAssistant&,
                              const std::vector<std::string>&, ConversationHistory& history,
                              const std::string&) {
  auto table = getCustomCommands();
  std::size_t longest = 0;
  for (std::string_view name : kHelpOrder)
    longest = std::max(longest, name.size());

  write(channel, ColorCyan("📋 可用的自定义命令:\r\n\r\n"));
  for (std::string_view name : kHelpOrder) {
    // Pads to the longest name plus two: "/history" is 8 bytes, so "/new" gets 6 spaces and
    // "/history" 2.
    std::string gap(longest - name.size() + 2, ' ');
    // table.at throws if kHelpOrder names a command the table lacks, so the two lists must stay in
    // step.
    write(channel,
          Sprintf("  %s%s%s\r\n", ColorYellow(name), gap, table.at(std::string(name)).Description));
  }
  write(channel, "\r\n");
  write(channel, ColorGreen("💡 提示:\r\n"));
  write(channel, "  • 使用 Tab 键可以自动补全命令\r\n");
  write(channel, "  • 输入 'exit' 或 'quit' 退出程序\r\n");
  write(channel, "  • 直接输入消息与AI对话\r\n\r\n");
  history.AddMessage("system", "显示了帮助信息");
  return "";
}

std::string handleNewCommand(SessionChannel& channel, ChatAssistant& assistant,
                             const std::vector<std::string>&, ConversationHistory& history,
                             const std::string&) {
  // Clears both the model's context and the local history, then records the reset as the new
  // history's first entry.
  assistant.ClearContext();
  history.Clear();
  write(channel, ColorGreen("✅ 对话上下文已清空，开始新对话\r\n\r\n"));
  history.AddMessage("system", "清空了对话上下文，开始新对话");
  return "";
}

std::string truncateForDisplay(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  // E.g. maxBytes 200 with a three-byte character at bytes 199 to 201: text[200] is a continuation
  // byte, cut moves to 199, and 199 bytes plus "..." are returned.
  std::size_t cut = maxBytes;
  // Step back over continuation bytes (at most three: a character is at most
  // four bytes) so the cut lands before the character it would split.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i)
    --cut;
  if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut = maxBytes; // not UTF-8 anyway
  // The ellipsis comes on top of the cut, so the result can reach maxBytes + 3 bytes.
  return std::string(text.substr(0, cut)) + "...";
}

std::string handleHistoryCommand(SessionChannel& channel, ChatAssistant&,
                                 const std::vector<std::string>&, ConversationHistory& history,
                                 const std::string&) {
  std::vector<ConversationMessage> shown;
  // GetMessages returns a copy, so moving entries out leaves the history intact; system notes and
  // command lines are left out.
  for (ConversationMessage& m : history.GetMessages()) {
    if (m.Role == "assistant" || (m.Role == "user" && !m.Content.starts_with("/")))
      shown.push_back(std::move(m));
  }
  if (shown.empty()) {
    write(channel, ColorYellow("📝 当前对话历史为空\r\n\r\n"));
    return "";
  }
  write(channel, ColorCyan("📝 对话历史记录:\r\n\r\n"));
  int number = 0;
  for (const ConversationMessage& m : shown) {
    ++number;
    bool user = m.Role == "user";
    write(channel,
          Sprintf("%s [%s] %s %s:\r\n", user ? "👤" : "🤖", ColorWhite(clockTime(m.Timestamp)),
                  user ? ColorGreen("用户") : ColorBlue("助手"),
                  ColorWhite(Sprintf("#%d", number))));
    std::string content = truncateForDisplay(m.Content, kHistoryPreviewBytes);
    // Each preview line is indented and ends with CR LF; a trailing line feed yields one last,
    // empty indented line.
    std::string_view rest = content;
    while (true) {
      std::size_t nl = rest.find('\n');
      write(channel, Sprintf("  %s\r\n", rest.substr(0, nl)));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    write(channel, "\r\n");
  }
  int count = static_cast<int>(shown.size());
  write(channel, ColorCyan(Sprintf("📊 总计: %d 条对话消息\r\n\r\n", count)));
  history.AddMessage("system", Sprintf("查看了对话历史，共%d条对话消息", count));
  return "";
}

void writeBanner(SessionChannel& channel) {
  std::string banner = GenerateBanner();
  std::string_view rest = banner;
  while (true) {
    std::size_t nl = rest.find('\n');
    // Every piece gets CR LF, including an empty one after a trailing line feed.
    write(channel, std::string(rest.substr(0, nl)) + "\r\n");
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  write(channel, kCRLF);
}

std::string handleClearCommand(SessionChannel& channel, ChatAssistant&,
                               const std::vector<std::string>&, ConversationHistory& history,
                               const std::string&) {
  write(channel, kClearScreenHome);
  writeBanner(channel);
  write(channel, ColorGreen("🧹 屏幕已清空\r\n\r\n"));
  history.AddMessage("system", "清空了屏幕");
  return "";
}

std::string handleModelCommand(SessionChannel& channel, ChatAssistant& assistant,
                               const std::vector<std::string>&, ConversationHistory& history,
                               const std::string&) {
  write(channel, ColorCyan("🔄 正在加载模型列表...\r\n"));
  Result<std::vector<std::string>> models = assistant.GetAvailableModels();
  if (!models) {
    write(channel, ColorRed(Sprintf("❌ 获取模型列表失败: %v\r\n\r\n", models.error())));
    history.AddMessage("system", Sprintf("获取模型列表失败: %v", models.error()));
    return "";
  }
  if (models->empty()) {
    write(channel, ColorYellow("⚠️  没有找到可用的模型\r\n\r\n"));
    history.AddMessage("system", "没有找到可用的模型");
    return "";
  }
  std::string current = assistant.GetCurrentModel();
  write(channel, Sprintf("当前模型: %s\r\n\r\n", ColorYellow(current)));
  std::string chosen = showModelSelectionForCommand(channel, *models);
  // A channel failure returns the configured default model, which is then applied like a choice
  // when it differs from the current one.
  if (!chosen.empty() && chosen != current) {
    assistant.SetModel(chosen);
    write(channel, Sprintf("✅ 已切换到模型: %s\r\n\r\n", ColorGreen(chosen)));
    history.AddMessage("system", Sprintf("切换到模型: %s", chosen));
    return chosen;
  }
  if (chosen == current) {
    write(channel, ColorYellow("ℹ️  模型未更改\r\n\r\n"));
    return "";
  }
  write(channel, ColorYellow("❌ 模型切换已取消\r\n\r\n"));
  return "";
}

std::string showModelSelectionForCommand(SessionChannel& channel,
                                         const std::vector<std::string>& models) {
  write(channel, ColorCyan("📋 可用模型:\r\n"));
  for (std::size_t i = 0; i < models.size(); ++i) {
    write(channel,
          Sprintf("%s. %s\r\n", ColorWhite(std::to_string(i + 1)), ColorYellow(models[i])));
  }
  write(channel, Sprintf("\r\n%s", ColorCyan("请选择模型 (输入数字，按 Ctrl+C 取消): ")));

  std::string digits;
  // One Read may carry several keys at once, so the inner loop decodes them one rune at a time.
  char buf[1024];
  while (true) {
    Result<std::size_t> n = channel.Read(buf);
    if (!n) return GlobalConfig.API.DefaultModel;
    std::string_view input(buf, *n);
    while (!input.empty()) {
      DecodedRune d = DecodeRune(input);
      if (d.rune == kReplacementChar && d.size == 1) break; // a broken byte drops the rest
      input.remove_prefix(d.size);
      switch (d.rune) {
      // Ctrl+C cancels at once and discards any typed digits.
      case 0x03:
        write(channel, kCRLF);
        return "";
      // Both BS and DEL erase; "\b \b" moves left, blanks the digit and moves left again.
      case 0x08:
      case 0x7F:
        if (!digits.empty()) {
          digits.pop_back();
          write(channel, "\b \b");
        }
        break;
      // Enter on an empty buffer is ignored, so a stray CR does not count as a wrong choice.
      case 0x0D: {
        if (digits.empty()) break;
        write(channel, kCRLF);
        // Leading zeros aside, a number of more than nine digits cannot be a
        // valid choice (and would overflow).
        std::string_view number = digits;
        // E.g. "0003" becomes "3"; "000" keeps one "0", which then fails the range check.
        while (number.size() > 1 && number.front() == '0')
          number.remove_prefix(1);
        std::size_t choice = 0;
        bool valid = number.size() <= 9;
        if (valid) choice = std::stoul(std::string(number));
        // Choices are 1-based: with three models, "3" returns models[2] and "4" asks again.
        if (valid && choice >= 1 && choice <= models.size()) return models[choice - 1];
        write(channel, ColorRed("❌ 无效选择，请重新输入: "));
        digits.clear();
        break;
      }
      default:
        // Other runes, letters and non-ASCII characters included, are dropped without echo.
        if (d.rune >= '0' && d.rune <= '9') {
          digits += static_cast<char>(d.rune);
          write(channel, std::string(1, static_cast<char>(d.rune)));
        }
        break;
      }
    }
  }
}

} // namespace brivane
