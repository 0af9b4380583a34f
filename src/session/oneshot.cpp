/*
 * Serves sessions that ask once instead of chatting. An exec command or piped input becomes one
 * message to a new assistant on the default model; the answer streams straight to the channel and
 * an exit-status request reports the outcome. tryReadStdinInput collects piped bytes up to a
 * deadline, and isTextContent refuses content that looks binary before any request is made; ask is
 * the path both uses share.
 */
#include "session/oneshot.h"

#include "config/config.h"
#include "session/terminal.h"
#include "util/format.h"
#include "util/log.h"

#include <array>
#include <cctype>
#include <memory>
#include <vector>

namespace brivane {

namespace {

constexpr std::string_view kDefaultExecPrompt = "请回答以下问题或执行以下任务：";
constexpr std::string_view kDefaultStdinPrompt = "请分析以下内容并提供相关的帮助或建议：";

// Leading bytes of binary formats people pipe by mistake; ASCII letters match
// in either case.
constexpr std::string_view kBinarySignatures[] = {
    std::string_view("\x89png", 4),      // PNG image
    std::string_view("\xff\xd8\xff", 3), // JPEG image
    std::string_view("pk\x03\x04", 4),   // ZIP archive (and docx, jar, ...)
    std::string_view("%pdf", 4),         // PDF document
    std::string_view("\x00\x00\x00", 3), // three zero bytes
};

// Lower-cases only the content's ASCII bytes, so signatures are written in lower case and their
// other bytes must match exactly; "%PDF" matches "%pdf".
bool startsWithFolded(std::string_view content, std::string_view signature) {
  if (content.size() < signature.size()) return false;
  for (std::size_t i = 0; i < signature.size(); ++i) {
    auto c = static_cast<unsigned char>(content[i]);
    if (c < 0x80) c = static_cast<unsigned char>(std::tolower(c));
    if (c != static_cast<unsigned char>(signature[i])) return false;
  }
  return true;
}

// An empty configured instruction falls back to the built-in one.
std::string instruction(const std::string& configured, std::string_view fallback) {
  return configured.empty() ? std::string(fallback) : configured;
}

bool ask(SessionChannel& channel, const std::string& userName, const std::string& message,
         const AssistantFactory& newAssistant) {
  std::unique_ptr<ChatAssistant> assistant = newAssistant(userName);
  assistant->SetModel(GlobalConfig.API.DefaultModel);
  // Nothing interrupts a one-shot request; the queue only satisfies the turn's watcher.
  auto interrupt = std::make_shared<Queue<bool>>(1);
  // True when the answer completed; the callers turn false into exit status 1.
  return assistant->ProcessMessageWithFullOptions(message, channel, interrupt, false);
}

} // namespace

std::string tryReadStdinInput(SessionChannel& channel, std::chrono::steady_clock::duration wait) {
  // One deadline for the whole probe: each read waits only for what is left of wait, so a run of
  // reads cannot stretch it.
  auto deadline = std::chrono::steady_clock::now() + wait;
  std::string content;
  std::vector<char> buffer(kStdinReadSize);
  while (true) {
    Result<std::size_t> n = channel.ReadUntil(buffer, deadline);
    if (!n) {
      if (IsTimeout(n.error())) {
        // An empty result reads as no piped input at all.
        if (content.empty()) {
          LogLine("读取超时，没有检测到stdin数据");
          return "";
        }
        // Input that filled whole reads and then paused: keep what came, it
        // has left the channel already.
        break;
      }
      // EOF and other read errors both keep what was read so far.
      if (IsEOF(n.error())) {
        LogLine("遇到EOF，读取结束");
      } else {
        Logf("读取错误: %v", n.error());
      }
      break;
    }
    // A zero-byte read ends the input like EOF.
    if (*n == 0) {
      LogLine("没有更多数据");
      break;
    }
    content.append(buffer.data(), *n);
    Logf("读取到数据，长度: %d", *n);
    // A read shorter than kStdinReadSize ends the input; input of exactly 8192 bytes needs one
    // more read, which ends by timeout, EOF or zero bytes.
    if (*n < kStdinReadSize) {
      LogLine("数据读取完成");
      break;
    }
  }
  Logf("读取完成，内容长度: %d", content.size());
  return content;
}

bool isTextContent(std::string_view content) {
  if (content.empty()) return false;
  std::size_t control = 0;
  for (char ch : content) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') ++control;
  }
  // control / length > 5 %, in integers.
  if (control * 20 > content.size()) return false;
  // Checked after the ratio; content shorter than a signature never matches it.
  for (std::string_view signature : kBinarySignatures) {
    if (startsWithFolded(content, signature)) return false;
  }
  return true;
}

void sendExitStatus(SessionChannel& channel, std::uint32_t status) {
  // Big-endian: status 1 becomes the bytes 00 00 00 01.
  std::array<char, 4> payload = {static_cast<char>(status >> 24), static_cast<char>(status >> 16),
                                 static_cast<char>(status >> 8), static_cast<char>(status)};
  (void)channel.SendRequest("exit-status", false, std::string_view(payload.data(), 4));
}

int handleExecCommand(SessionChannel& channel, const std::string& userName,
                      const std::string& command, const AssistantFactory& newAssistant) {
  // The instruction, a blank line, then the command as the client sent it.
  std::string message =
      Sprintf("%s\n\n%s", instruction(GlobalConfig.Prompt.ExecPrompt, kDefaultExecPrompt), command);
  bool completed = ask(channel, userName, message, newAssistant);
  (void)channel.Write(kCRLF);
  int status = completed ? 0 : 1;
  sendExitStatus(channel, static_cast<std::uint32_t>(status));
  return status;
}

int handleStdinCommand(SessionChannel& channel, const std::string& userName,
                       const std::string& content, const AssistantFactory& newAssistant) {
  Logf("处理stdin内容，用户: %s，内容长度: %d", userName, content.size());
  // Refused content makes no request and exits with status 1.
  if (!isTextContent(content)) {
    (void)channel.Write("错误：检测到非文本内容（如图片、PDF等二进制文件）\r\n");
    (void)channel.Write("本系统仅支持处理纯文本内容，请确保输入的是文本文件。\r\n");
    (void)channel.Write("支持的格式：.txt, .md, .log, .json, .yaml, .xml 等文本文件\r\n");
    sendExitStatus(channel, 1);
    return 1;
  }
  std::string message = Sprintf(
      "%s\n\n%s", instruction(GlobalConfig.Prompt.StdinPrompt, kDefaultStdinPrompt), content);
  int status = ask(channel, userName, message, newAssistant) ? 0 : 1;
  sendExitStatus(channel, static_cast<std::uint32_t>(status));
  return status;
}

} // namespace brivane
