/*
 * Tests the one-shot paths: the text-or-binary check, collecting piped input from a channel, and
 * the exec and stdin handlers that ask an assistant once. The fixture's factory builds a
 * ScriptedAssistant whose turn records the message, the model in use and the interactive flag,
 * writes "the answer" and returns answerCompletes. Each handler's result is checked through what
 * the channel received: written output and the exit-status request. Config prompts and the default
 * model are global, so TearDown resets them after each test.
 */
#include "session/oneshot.h"

#include "config/config.h"
#include "support/memory_channel.h"
#include "scripted_assistant.h"

#include <gtest/gtest.h>

namespace brivane {
namespace {

using namespace std::chrono_literals;
using testing::MemoryChannel;
using testing::ScriptedAssistant;

// The expected results: empty input is refused, and bytes above ASCII count as text. The file
// signatures match whatever the letter case. Any NUL refuses. Other control bytes may make up at
// most 5 %: 1 of 20 bytes is 0.05 and passes, while 1 of 19 is about 0.053 and fails.
TEST(IsTextContent, RefusesBinaryAndAcceptsText) {
  struct {
    std::string content;
    bool text;
  } cases[] = {
      {"", false},
      {"hello\n", true},
      {"\t\r\n", true},
      {"中文文本，UTF-8 字节都算文本\n", true},
      {"\x7f\x7f\x80\xff", true},
      {std::string(8192, 'a'), true},
      {"\x89PNG\r\n\x1a\n" + std::string(100, 'x'), false},
      {"\x89png" + std::string(100, 'x'), false},
      {"\x89pnx" + std::string(100, 'x'), true},
      {"\xff\xd8\xff\xe0" + std::string(100, 'x'), false},
      {"PK\x03\x04" + std::string(100, 'x'), false},
      {"pK\x03\x04" + std::string(100, 'x'), false},
      {"%PDF-1.7\n" + std::string(100, 'x'), false},
      {"%pDf" + std::string(100, 'x'), false},
      {std::string(3, '\0') + std::string(100, 'x'), false}, // signature, ratio under 5 %
      {std::string("a\0b", 3), false},                       // NUL bytes
      {"\x01" + std::string(19, 'a'), true},                 // one in 20: exactly 5 %
      {"\x01" + std::string(18, 'a'), false},                // one in 19
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isTextContent(c.content), c.text) << ::testing::PrintToString(c.content);
  }
}

// Each fed string arrives as a read of its own. A read shorter than 8192 bytes ends the input. A
// full read asks for more: 8192 then 10 gives 8202, while 8192 alone waits for the EOF.
TEST(TryReadStdinInput, CollectsPipedInput) {
  struct {
    const char* name;
    std::vector<std::string> reads;
    bool eof;
    std::size_t length;
  } cases[] = {
      {"short text", {"hello\n"}, false, 6},
      {"a short read ends the input even if more follows", {"abc", "def"}, false, 3},
      {"exactly one full read needs a second, which meets EOF",
       {std::string(8192, 'a')},
       true,
       8192},
      {"full reads go on", {std::string(8192, 'a'), std::string(10, 'b')}, false, 8202},
      {"EOF at once", {}, true, 0},
  };
  for (const auto& c : cases) {
    MemoryChannel ch;
    for (const auto& r : c.reads)
      ch.Feed(r);
    if (c.eof) ch.CloseInput();
    EXPECT_EQ(tryReadStdinInput(ch).size(), c.length) << c.name;
  }
}

TEST(TryReadStdinInput, NothingPipedLeavesLaterInputInTheChannel) {
  MemoryChannel ch;
  // The probe uses a timed read that takes nothing when it times out, so it gives up after 50 ms
  // and consumes no bytes.
  EXPECT_EQ(tryReadStdinInput(ch, 50ms), "");
  // A key typed after the probe gave up is still there for the input loop.
  ch.Feed("k");
  char c = 0;
  auto n = ch.ReadUntil({&c, 1}, std::chrono::steady_clock::now() + 30s);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(c, 'k');
}

// Fields are written by the turn so each test can check what the handler passed in; count tells
// whether the factory ran at all.
struct OneShot : ::testing::Test {
  MemoryChannel channel;
  ScriptedAssistant* made = nullptr;
  int count = 0;
  bool answerCompletes = true;
  std::vector<std::string> sent;
  std::string model;
  bool interactive = true;

  AssistantFactory Factory() {
    return [this](const std::string& user) {
      EXPECT_EQ(user, "bob");
      ++count;
      auto a = std::make_unique<ScriptedAssistant>("initial");
      // The model is read during the turn, not after, so it shows the model the handler chose
      // before asking.
      a->turn = [this, a = a.get()](const std::string& msg, SessionChannel& ch, auto, bool inter) {
        sent.push_back(msg);
        model = a->GetCurrentModel();
        interactive = inter;
        (void)ch.Write("the answer");
        return answerCompletes;
      };
      return a;
    };
  }
  void TearDown() override {
    GlobalConfig.Prompt = {};
    GlobalConfig.API.DefaultModel.clear();
  }
};

std::vector<std::string> requests(const MemoryChannel& ch) {
  std::vector<std::string> out;
  for (const auto& r : ch.SentRequests())
    out.push_back(r.name + ":" + r.payload);
  return out;
}

// The payload is "exit-status:" (12 bytes) plus a 4-byte big-endian status, 16 bytes in all. The
// length is given because the NULs would otherwise end the string.
const std::string kExitOk = std::string("exit-status:\0\0\0\0", 16);
const std::string kExitFailed = std::string("exit-status:\0\0\0\1", 16);

TEST_F(OneShot, ExecAsksTheDefaultModelAndReportsTheOutcome) {
  GlobalConfig.API.DefaultModel = "default-model";
  // The message is the prefix, a blank line and the command. The handler adds CR LF after the
  // answer and sends status 0.
  EXPECT_EQ(handleExecCommand(channel, "bob", "what is 2+2", Factory()), 0);
  EXPECT_EQ(sent, std::vector<std::string>{"请回答以下问题或执行以下任务：\n\nwhat is 2+2"});
  EXPECT_EQ(model, "default-model");
  EXPECT_FALSE(interactive);
  EXPECT_EQ(channel.Output(), "the answer\r\n");
  EXPECT_EQ(requests(channel), std::vector<std::string>{kExitOk});

  GlobalConfig.Prompt.ExecPrompt = "Answer:";
  // A turn that does not complete makes the handler return 1 and send status 1.
  answerCompletes = false;
  MemoryChannel second;
  EXPECT_EQ(handleExecCommand(second, "bob", "q", Factory()), 1);
  EXPECT_EQ(sent.back(), "Answer:\n\nq");
  EXPECT_EQ(requests(second), std::vector<std::string>{kExitFailed});
}

TEST_F(OneShot, PipedTextIsAnalysedWithoutATrailingLineEnd) {
  // Unlike exec, nothing is added after the answer. The piped text keeps its own newline in the
  // message.
  EXPECT_EQ(handleStdinCommand(channel, "bob", "log line\n", Factory()), 0);
  EXPECT_EQ(sent, std::vector<std::string>{"请分析以下内容并提供相关的帮助或建议：\n\nlog line\n"});
  EXPECT_EQ(channel.Output(), "the answer");
  EXPECT_EQ(requests(channel), std::vector<std::string>{kExitOk});

  GlobalConfig.Prompt.StdinPrompt = "Look:";
  MemoryChannel second;
  EXPECT_EQ(handleStdinCommand(second, "bob", "x", Factory()), 0);
  EXPECT_EQ(sent.back(), "Look:\n\nx");
}

TEST_F(OneShot, BinaryInputIsRefusedWithoutAskingTheModel) {
  EXPECT_EQ(handleStdinCommand(channel, "bob", "\x89PNG\r\n\x1a\nrest", Factory()), 1);
  EXPECT_EQ(channel.Output(), "错误：检测到非文本内容（如图片、PDF等二进制文件）\r\n"
                              "本系统仅支持处理纯文本内容，请确保输入的是文本文件。\r\n"
                              "支持的格式：.txt, .md, .log, .json, .yaml, .xml 等文本文件\r\n");
  // The factory was never called, so the refusal happens before any assistant exists.
  EXPECT_EQ(count, 0);
  EXPECT_EQ(requests(channel), std::vector<std::string>{kExitFailed});
}

} // namespace
} // namespace brivane
