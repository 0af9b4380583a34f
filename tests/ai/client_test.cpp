// The chat client against the scripted chat service on loopback: what it sends,
// what it shows on the channel, what it keeps in the context.
#include "ai/assistant.h"
#include "ai/client.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "support/chat_service.h"
#include "support/memory_channel.h"
#include "util/queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <regex>
#include <thread>

namespace brivane {
namespace {

using namespace std::chrono_literals;
using testing::ChatReply;
using testing::ContentChunk;
using testing::ErrorChunk;
using testing::FakeChatService;
using testing::MemoryChannel;
using testing::ReasoningChunk;

// Upper bound for every wait in these tests, so a broken client fails a test instead of hanging
// it.
constexpr auto kGuard = 30s;
// The exact text a turn writes when it is interrupted, in the zh-cn messages that SetUp loads.
const std::string kInterrupted = "\r\n[已中断]\r\n";

class ChatClientTest : public ::testing::Test {
protected:
  // Each test edits GlobalConfig freely, and TearDown restores the copy taken here. A zero Timeout
  // means no limit, and a zero Temperature is left out of the request, as
  // OptionalFieldsAndHeadersAreLeftOut checks.
  void SetUp() override {
    ASSERT_TRUE(Init("zh-cn"));
    saved_ = GlobalConfig;
    GlobalConfig.API.BaseURL = svc_.BaseURL();
    GlobalConfig.API.APIKey = "sk-test";
    GlobalConfig.API.DefaultModel = "default-model";
    GlobalConfig.API.Timeout = 0;
    GlobalConfig.API.Temperature = 0;
    GlobalConfig.Prompt.SystemPrompt.clear();
  }
  void TearDown() override { GlobalConfig = saved_; }

  // One turn whose interrupt queue nobody sends on; returns what it wrote.
  template <class Client> static std::string turn(Client& client, const std::string& message) {
    MemoryChannel ch;
    Queue<bool> interrupts(1);
    // The last argument is true here and false in the tests that check the returned completion
    // flag.
    client.ProcessMessageWithFullOptions(message, ch, interrupts, true);
    return ch.Output();
  }

  // A turn on its own thread, as the input loop runs it, so the test can
  // interrupt it or watch its output while it streams.
  struct RunningTurn {
    MemoryChannel channel;
    // A zero-sized queue, so the SendUntil in the interrupt tests succeeds only when the turn's
    // watcher takes the value.
    Queue<bool> interrupts{0};
    std::future<void> done;

    RunningTurn(OpenAIClient& client, std::string message) {
      // The lambda captures this, so a RunningTurn must stay where it was built while the turn
      // runs.
      done = std::async(std::launch::async, [this, &client, message] {
        client.ProcessMessage(message, channel, interrupts);
      });
    }
    // A failed assertion must not leave the test waiting for a stalled turn.
    ~RunningTurn() { interrupts.Close(); }
    bool Finished(std::chrono::milliseconds guard = kGuard) {
      return done.wait_for(guard) == std::future_status::ready;
    }
  };

  // The context is compared as (role, content) pairs, so tests can write it as a literal Context.
  static std::vector<std::pair<std::string, std::string>> context(const OpenAIClient& c) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& m : c.Messages())
      out.emplace_back(m.Role, m.Content);
    return out;
  }
  using Context = std::vector<std::pair<std::string, std::string>>;

  FakeChatService svc_;
  Config saved_;
};

TEST_F(ChatClientTest, RequestCarriesExactlyTheHeadersAndFields) {
  GlobalConfig.Prompt.SystemPrompt = "You are terse.";
  GlobalConfig.API.Temperature = 0.7;
  OpenAIClient client("alice");
  // Nothing is enqueued, so the service sends its default reply, which the client prints as "ok".
  EXPECT_EQ(turn(client, "hello"), "ok\r\n");

  auto req = svc_.WaitForRequest(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/v1/chat/completions");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("Accept"), "text/event-stream");
  EXPECT_EQ(req.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(req.Header("Connection"), "keep-alive");
  EXPECT_EQ(req.Header("Authorization"), "Bearer sk-test");
  EXPECT_FALSE(req.HasHeader("Expect"));
  // Checked on the raw body as well, so the value must be written as 0.7, not only parse to an
  // equal number.
  EXPECT_NE(req.body.find("\"temperature\":0.7"), std::string::npos) << req.body;
  // No MCP manager runs in this test: neither tools nor tool_choice.
  EXPECT_EQ(req.Json(), nlohmann::json::parse(R"({"model":"default-model","stream":true,
      "temperature":0.7,"messages":[{"role":"system","content":"You are terse."},
      {"role":"user","content":"hello"}]})"));
}

TEST_F(ChatClientTest, OptionalFieldsAndHeadersAreLeftOut) {
  const struct {
    const char* name;
    double temperature;
    std::string key;
    std::string baseSuffix;
  } cases[] = {
      {"zero temperature, no key", 0, "", ""},
      {"negative temperature", -0.5, "k", ""},
      {"base address with trailing slashes", 0, "k", "//"},
  };
  for (const auto& c : cases) {
    GlobalConfig.API.Temperature = c.temperature;
    GlobalConfig.API.APIKey = c.key;
    GlobalConfig.API.BaseURL = svc_.BaseURL() + c.baseSuffix;
    // Counting requests first lets WaitForRequest pick this case's request out of the ones already
    // received.
    std::size_t n = svc_.RequestCount();
    OpenAIClient client("u");
    turn(client, "q");
    auto req = svc_.WaitForRequest(n);
    EXPECT_EQ(req.path, "/v1/chat/completions") << c.name;
    EXPECT_EQ(req.HasHeader("Authorization"), !c.key.empty()) << c.name;
    // A temperature of zero or below leaves out the temperature field, and trailing slashes on the
    // base address still give the single /v1/chat/completions path.
    EXPECT_EQ(req.Json(), nlohmann::json::parse(R"({"model":"default-model","stream":true,
        "messages":[{"role":"user","content":"q"}]})"))
        << c.name;
  }
}

TEST_F(ChatClientTest, ContextGrowsByTurnAndKeepsPlainLineEnds) {
  GlobalConfig.Prompt.SystemPrompt = "sys";
  svc_.Enqueue(ChatReply::Stream({ContentChunk("line1\n"), ContentChunk("line2")}));
  svc_.Enqueue(ChatReply::Stream({ContentChunk("two")}));
  Assistant assistant = NewAssistant("bob");
  const OpenAIClient& client = assistant.Client();

  // A streamed "\n" reaches the channel as "\r\n" but is kept as "\n" in the context, as the
  // Context literal below shows.
  EXPECT_EQ(turn(assistant, "first"), "line1\r\nline2\r\n");
  assistant.SetModel("Any Model/with:odd chars");
  EXPECT_EQ(assistant.GetCurrentModel(), "Any Model/with:odd chars");
  EXPECT_EQ(turn(assistant, "second"), "two\r\n");
  EXPECT_EQ(context(client), (Context{{"system", "sys"},
                                      {"user", "first"},
                                      {"assistant", "line1\nline2"},
                                      {"user", "second"},
                                      {"assistant", "two"}}));

  auto second = svc_.WaitForRequest(1).Json();
  EXPECT_EQ(second["model"], "Any Model/with:odd chars");
  // System prompt, first user message, first answer and second user message: 4 messages.
  EXPECT_EQ(second["messages"].size(), 4u);
  EXPECT_EQ(second["messages"][2]["content"], "line1\nline2");

  // Clearing keeps the system prompt and the chosen model; only the turns are dropped.
  assistant.ClearContext();
  EXPECT_EQ(context(client), (Context{{"system", "sys"}}));
  EXPECT_EQ(assistant.GetCurrentModel(), "Any Model/with:odd chars");
  turn(assistant, "third");
  auto third = svc_.WaitForRequest(2).Json();
  EXPECT_EQ(third["model"], "Any Model/with:odd chars");
  EXPECT_EQ(third["messages"], nlohmann::json::parse(R"([{"role":"system","content":"sys"},
      {"role":"user","content":"third"}])"));
}

TEST_F(ChatClientTest, ThinkingTextLayout) {
  svc_.Enqueue(ChatReply::Stream({ReasoningChunk("step one\n"), ReasoningChunk("step two"),
                                  ContentChunk("The answer\nis 42."), testing::FinishChunk()}));
  OpenAIClient client("u");
  std::string out = turn(client, "q");
  // The thinking time is printed with one decimal place. The completion line is followed by
  // "\r\n\n" before the answer header.
  std::regex layout("🤔 思考过程:\r\nstep one\r\nstep two"
                    "\r\n💡 思考完成 \\(用时: [0-9]+\\.[0-9]秒\\)\r\n\n"
                    "💬 回答:\r\nThe answer\r\nis 42.\r\n");
  EXPECT_TRUE(std::regex_match(out, layout)) << out;
  // The thinking text is shown but never kept for the model.
  EXPECT_EQ(context(client), (Context{{"user", "q"}, {"assistant", "The answer\nis 42."}}));
}

TEST_F(ChatClientTest, EachThinkingPhaseIsTimedFromItsOwnStart) {
  ChatReply reply;
  // The second argument delays that piece. The answer A arrives 1 s after reasoning a, reasoning b
  // 1 s after A, and answer B right after b.
  reply.Data(ReasoningChunk("a"))
      .Data(ContentChunk("A"), 1000ms)
      .Data(ReasoningChunk("b"), 1000ms)
      .Data(ContentChunk("B"))
      .Data("[DONE]");
  svc_.Enqueue(reply);
  OpenAIClient client("u");
  std::string out = turn(client, "q");

  std::regex completion("💡 思考完成 \\(用时: ([0-9]+\\.[0-9])秒\\)");
  std::vector<double> times;
  for (std::sregex_iterator it(out.begin(), out.end(), completion), end; it != end; ++it) {
    times.push_back(std::stod((*it)[1]));
  }
  ASSERT_EQ(times.size(), 2u) << out;
  // The first phase lasts from a to A, so at least 1 s.
  EXPECT_GE(times[0], 1.0);
  // Timed from the first reasoning piece of the stream, the second would show 2 s or more.
  EXPECT_LT(times[1], times[0]);
  auto count = [&](const std::string& s) {
    std::size_t n = 0;
    for (auto at = out.find(s); at != std::string::npos; at = out.find(s, at + 1))
      n++;
    return n;
  };
  // Each switch from reasoning back to answer opens a new pair of headers.
  EXPECT_EQ(count("🤔 思考过程:\r\n"), 2u) << out;
  EXPECT_EQ(count("💬 回答:\r\n"), 2u) << out;
  EXPECT_EQ(context(client), (Context{{"user", "q"}, {"assistant", "AB"}}));
}

TEST_F(ChatClientTest, StreamEndingInThinkingPrintsNoCompletionLine) {
  svc_.Enqueue(ChatReply::Stream({ReasoningChunk("hmm")}));
  OpenAIClient client("u");
  // A stream that ends while thinking adds no assistant message to the context.
  EXPECT_EQ(turn(client, "q"), "🤔 思考过程:\r\nhmm\r\n");
  EXPECT_EQ(context(client), (Context{{"user", "q"}}));
}

TEST_F(ChatClientTest, EmptyStreamWritesOnlyALineEnd) {
  // A chunk with an empty choices list carries no text, so only the closing line end is written.
  svc_.Enqueue(ChatReply::Stream({R"({"choices":[],"usage":{"total_tokens":3}})"}));
  OpenAIClient client("u");
  EXPECT_EQ(turn(client, "q"), "\r\n");
  EXPECT_EQ(context(client), (Context{{"user", "q"}}));
}

TEST_F(ChatClientTest, TextIsWrittenAsEachChunkArrives) {
  ChatReply reply;
  reply.Data(ContentChunk("first ")).Gate("more").Data(ContentChunk("second")).Data("[DONE]");
  svc_.Enqueue(reply);
  OpenAIClient client("u");
  RunningTurn t(client, "q");
  ASSERT_TRUE(t.channel.WaitForOutput("first "));
  // Checked before the gate opens: the first piece is written at once, and the closing line end
  // has not been written yet.
  EXPECT_EQ(t.channel.Output(), "first ");
  svc_.OpenGate("more");
  ASSERT_TRUE(t.Finished());
  EXPECT_EQ(t.channel.Output(), "first second\r\n");
}

TEST_F(ChatClientTest, FailuresAreShownAndAddNothingToTheContext) {
  ChatReply dropped;
  dropped.Data(ContentChunk("partial")).Then(ChatReply::End::Drop);
  const struct {
    const char* name;
    ChatReply reply;
    std::string prefix; // what the output starts with
    std::string detail; // and must contain after it
  } cases[] = {
      {"error line in the stream",
       ChatReply::Stream(
           {ContentChunk("partial"), ErrorChunk("model overloaded"), ContentChunk("never")}),
       "partial\r\n流式响应错误: ", "服务返回错误: model overloaded\r\n"},
      {"connection cut mid-answer", dropped, "partial\r\n流式响应错误: ", "\r\n"},
      {"undecodable chunk", ChatReply::Stream({"{not json"}),
       "\r\n流式响应错误: ", "解析流式响应数据失败"},
      {"status with JSON error",
       ChatReply::Status(401, R"({"error":{"message":"Invalid API key","type":"auth"}})"),
       "创建流式请求失败: ", "服务返回状态码 401: Invalid API key\r\n"},
      {"status with text error", ChatReply::Status(502, "<html>Bad Gateway</html>", "text/html"),
       "创建流式请求失败: ", "服务返回状态码 502: <html>Bad Gateway</html>\r\n"},
      {"status with plain error string", ChatReply::Status(429, R"({"error":"slow down"})"),
       "创建流式请求失败: ", "服务返回状态码 429: slow down\r\n"},
  };
  for (const auto& c : cases) {
    svc_.Enqueue(c.reply);
    OpenAIClient client("u");
    std::string out = turn(client, "q");
    // rfind(prefix, 0) == 0 means the output starts with prefix; the detail is then looked for
    // after it.
    EXPECT_EQ(out.rfind(c.prefix, 0), 0u) << c.name << ": " << out;
    EXPECT_NE(out.find(c.detail, c.prefix.size()), std::string::npos) << c.name << ": " << out;
    // Every failure ends the output with a line end, and the context keeps only the user message.
    EXPECT_EQ(out.substr(out.size() - 2), "\r\n") << c.name;
    EXPECT_EQ(context(client), (Context{{"user", "q"}})) << c.name;
  }
}

// One-shot requests turn this into their exit status.
TEST_F(ChatClientTest, TurnReportsWhetherTheAnswerCameToItsEnd) {
  ChatReply dropped;
  dropped.Data(ContentChunk("partial")).Then(ChatReply::End::Drop);
  const struct {
    const char* name;
    ChatReply reply;
    bool completed;
  } cases[] = {
      {"answer", ChatReply::Stream({ContentChunk("x")}), true},
      {"empty answer", ChatReply::Stream({}), true},
      {"answer without [DONE]", ChatReply::Stream({ContentChunk("x")}, false), true},
      {"cut answer", dropped, false},
      {"error line", ChatReply::Stream({ErrorChunk("boom")}), false},
      {"failed status", ChatReply::Status(500, "{}"), false},
  };
  for (const auto& c : cases) {
    svc_.Enqueue(c.reply);
    Assistant assistant("u");
    MemoryChannel ch;
    Queue<bool> interrupts(1);
    EXPECT_EQ(assistant.ProcessMessageWithFullOptions("q", ch, interrupts, false), c.completed)
        << c.name;
  }
  // A closed interrupt queue cancels the turn; the answer stalls so that the
  // cancellation, not a quick reply, decides the outcome.
  ChatReply stalled;
  stalled.Data(ContentChunk("partial")).Then(ChatReply::End::Stall);
  svc_.Enqueue(stalled);
  Assistant assistant("u");
  MemoryChannel ch;
  Queue<bool> interrupted(1);
  interrupted.Close();
  EXPECT_FALSE(assistant.ProcessMessageWithFullOptions("q", ch, interrupted, false));
  // Releases the stalled reply, which the cancelled turn left open.
  svc_.ReleaseStalls();
}

TEST_F(ChatClientTest, UnreachableServiceFailsTheRequest) {
  std::string base;
  {
    // The service is destroyed at the end of this block, so its port no longer accepts connections
    // when the client tries it.
    FakeChatService gone; // a port that was just free
    base = gone.BaseURL();
  }
  GlobalConfig.API.BaseURL = base;
  OpenAIClient client("u");
  std::string out = turn(client, "q");
  EXPECT_EQ(out.rfind("创建流式请求失败: ", 0), 0u) << out;
  EXPECT_EQ(context(client), (Context{{"user", "q"}}));

  // An empty base address also fails while the request is being created.
  GlobalConfig.API.BaseURL = "";
  OpenAIClient unconfigured("u");
  EXPECT_EQ(turn(unconfigured, "q").rfind("创建流式请求失败: ", 0), 0u);
}

TEST_F(ChatClientTest, TimeoutCoversTheStreamedBody) {
  // A 1 s limit ends a stream that keeps stalling after its first chunk. The partial text stays on
  // the channel and the context gets no answer.
  GlobalConfig.API.Timeout = 1;
  ChatReply endless;
  endless.Data(ContentChunk("slow")).Then(ChatReply::End::Stall);
  svc_.Enqueue(endless);
  OpenAIClient client("u");
  RunningTurn t(client, "q");
  ASSERT_TRUE(t.Finished()) << "a 1 s limit did not end a stalled stream";
  std::string out = t.channel.Output();
  EXPECT_EQ(out.rfind("slow\r\n流式响应错误: ", 0), 0u) << out;
  EXPECT_EQ(context(client), (Context{{"user", "q"}}));

  // Without a limit, an answer may take longer than that.
  GlobalConfig.API.Timeout = 0;
  ChatReply slow;
  // A single 1.2 s gap, longer than the earlier limit, is accepted when the limit is 0.
  slow.Data(ContentChunk("late"), 1200ms).Data("[DONE]");
  svc_.Enqueue(slow);
  OpenAIClient patient("u");
  EXPECT_EQ(turn(patient, "q"), "late\r\n");
}

TEST_F(ChatClientTest, ProxyVariablesAreIgnoredAndEachRequestGetsItsOwnConnection) {
  // Nothing listens on port 9 of loopback: a request sent through this proxy fails.
  for (const char* var : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    setenv(var, "http://127.0.0.1:9", 1);
  }
  OpenAIClient client("u");
  std::string first = turn(client, "one");
  std::string second = turn(client, "two");
  // Unset before the checks, so a failed expectation does not leave the proxy variables set for
  // later tests.
  for (const char* var : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
    unsetenv(var);
  EXPECT_EQ(first, "ok\r\n");
  EXPECT_EQ(second, "ok\r\n");
  // Different client ports mean the two turns used separate connections.
  EXPECT_NE(svc_.WaitForRequest(0).remotePort, svc_.WaitForRequest(1).remotePort);
}

TEST_F(ChatClientTest, InterruptDuringAStalledStreamEndsTheTurnAtOnce) {
  using Clock = std::chrono::steady_clock;
  constexpr int kRounds = 10;
  std::vector<double> delaysMs;
  OpenAIClient client("u");
  for (int i = 0; i < kRounds; i++) {
    ChatReply stalled;
    stalled.Data(ContentChunk("partial")).Then(ChatReply::End::Stall);
    svc_.Enqueue(stalled);
    RunningTurn t(client, "q" + std::to_string(i));
    // Without this wait, the interrupt could arrive before the stream stalls, and the test would
    // not measure a stalled transfer.
    ASSERT_TRUE(t.channel.WaitForOutput("partial")) << svc_.RequestCount() << " requests";
    auto offered = Clock::now();
    // As the input loop's Ctrl+C does: a hand-over that the turn's watcher takes.
    ASSERT_EQ(t.interrupts.SendUntil(true, Clock::now() + kGuard), QueueStatus::Ok);
    ASSERT_TRUE(t.channel.WaitForOutput(kInterrupted));
    // Delay from offering the interrupt to the last write on the channel, which is the interrupt
    // text.
    delaysMs.push_back(
        std::chrono::duration<double, std::milli>(t.channel.LastWriteTime() - offered).count());
    // The turn sleeps up to 60 s in curl's poll unless the token wakes
    // it.
    ASSERT_TRUE(t.Finished()) << "the transfer was not woken by the interrupt";
    EXPECT_EQ(t.channel.Output(), "partial" + kInterrupted);
  }
  Context expected;
  for (int i = 0; i < kRounds; i++)
    expected.emplace_back("user", "q" + std::to_string(i));
  // Each interrupted turn keeps its user message and adds no assistant message.
  EXPECT_EQ(context(client), expected);

  std::sort(delaysMs.begin(), delaysMs.end());
  // With 10 sorted delays, index 5 is taken as the median and the last one as the maximum.
  std::string summary = "median " + std::to_string(delaysMs[kRounds / 2]) + " ms, max " +
                        std::to_string(delaysMs.back()) + " ms";
  RecordProperty("interrupt_delay", summary);
  std::printf("interrupt offer -> \"[已中断]\" written: %s\n", summary.c_str());
}

TEST_F(ChatClientTest, InterruptWhileThinkingLeavesTheNextTurnInAnswerMode) {
  ChatReply thinking;
  thinking.Data(ReasoningChunk("pondering")).Then(ChatReply::End::Stall);
  svc_.Enqueue(thinking);
  svc_.Enqueue(ChatReply::Stream({ContentChunk("plain")}));
  OpenAIClient client("u");
  {
    RunningTurn t(client, "q1");
    ASSERT_TRUE(t.channel.WaitForOutput("pondering"));
    ASSERT_EQ(t.interrupts.SendUntil(true, std::chrono::steady_clock::now() + kGuard),
              QueueStatus::Ok);
    ASSERT_TRUE(t.Finished());
    EXPECT_EQ(t.channel.Output(), "🤔 思考过程:\r\npondering" + kInterrupted);
  }
  // The next turn shows its text without a thinking header, so the interrupt did not leave the
  // client in thinking mode.
  EXPECT_EQ(turn(client, "q2"), "plain\r\n");
  EXPECT_EQ(context(client), (Context{{"user", "q1"}, {"user", "q2"}, {"assistant", "plain"}}));
}

TEST_F(ChatClientTest, InterruptQueueThatIsAlreadyReadyCancelsAtOnce) {
  for (bool closeInstead : {false, true}) {
    ChatReply stalled;
    stalled.Data(ContentChunk("partial")).Then(ChatReply::End::Stall);
    // A default reply rather than an enqueued one, so every request in both rounds stalls.
    svc_.SetDefaultReply(stalled);
    OpenAIClient client("u");
    MemoryChannel ch;
    Queue<bool> interrupts(1);
    // Both a value already waiting in the queue and a closed queue must cancel the turn.
    if (closeInstead) {
      interrupts.Close();
    } else {
      ASSERT_TRUE(interrupts.TrySend(true));
    }
    auto done = std::async(std::launch::async, [&] {
      client.ProcessMessageWithFullOptions("q", ch, interrupts, false);
    });
    ASSERT_EQ(done.wait_for(kGuard), std::future_status::ready);
    // Cancelled while the request opens, or just after its first chunk.
    std::string out = ch.Output();
    // Depending on when the cancellation is noticed, the first chunk may or may not have been
    // written.
    EXPECT_TRUE(out == kInterrupted || out == "partial" + kInterrupted) << out;
    EXPECT_EQ(context(client), (Context{{"user", "q"}}));
  }
}

TEST_F(ChatClientTest, InterruptAfterTheTurnIsNotTaken) {
  OpenAIClient client("u");
  MemoryChannel ch;
  Queue<bool> interrupts(1);
  client.ProcessMessageWithFullOptions("q", ch, interrupts, true);
  // The turn has already returned, so the value stays in the queue, and its size of 1 shows
  // nothing took it.
  ASSERT_TRUE(interrupts.TrySend(true));
  EXPECT_EQ(interrupts.Size(), 1u);
  EXPECT_EQ(ch.Output(), "ok\r\n");
}

} // namespace
} // namespace brivane
