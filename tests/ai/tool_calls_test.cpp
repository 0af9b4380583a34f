// Tool calls in a chat turn: the scripted chat service streams the calls, the
// real server-everything runs them through the process-wide MCP manager, and the
// follow-up request and the context are checked as the service would see them.
#include "ai/client.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "mcp/manager.h"
#include "mcp/mcp_test_support.h"
#include "support/chat_service.h"
#include "support/memory_channel.h"
#include "util/queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace brivane {
namespace {

using json = nlohmann::json;
using testing::ChatReply;
using testing::ContentChunk;
using testing::DeltaChunk;
using testing::FakeChatService;
using testing::FinishChunk;
using testing::MemoryChannel;
using testing::ToolCallChunk;

const std::string kEchoShown = "\r\n🔧 正在调用工具 echo...\r\n✅ 工具执行成功: echo\r\n";

// A piece without index, as the simplest services stream the later pieces.
std::string BareArgumentsChunk(const std::string& arguments) {
  return DeltaChunk({{"tool_calls", {{{"function", {{"arguments", arguments}}}}}}});
}

// The pair the context must hold for one executed call.
json toolCallPair(const std::string& id, const std::string& arguments, const std::string& result) {
  return json::array({{{"role", "assistant"},
                       {"tool_calls",
                        {{{"id", id},
                          {"type", "function"},
                          {"function", {{"name", "echo"}, {"arguments", arguments}}}}}}},
                      {{"role", "tool"}, {"content", result}, {"tool_call_id", id}}});
}

json concat(std::initializer_list<json> parts) {
  json all = json::array();
  for (const auto& p : parts)
    for (const auto& m : p)
      all.push_back(m);
  return all;
}

class ToolCallTest : public ::testing::Test {
protected:
  // One server-everything for the whole suite: it takes seconds to start.
  static void SetUpTestSuite() {
    ASSERT_TRUE(Init("zh-cn"));
    testing::RequireNodeModules();
    savedSuite_ = new Config(GlobalConfig);
    GlobalConfig.MCP = {};
    GlobalConfig.MCP.Enabled = true;
    MCPServer everything;
    everything.Name = "everything";
    everything.Transport = "stdio";
    everything.Command = testing::EverythingCommand();
    everything.Enabled = true;
    GlobalConfig.MCP.Servers = {everything};
    // Any earlier chat request made the process-wide manager on first use,
    // with whatever configuration was current then.
    StopGlobalManager();
    Status st = InitGlobalManager();
    ASSERT_TRUE(st) << st.error().message;
  }
  static void TearDownTestSuite() {
    StopGlobalManager();
    GlobalConfig = *savedSuite_;
    delete savedSuite_;
  }

  void SetUp() override {
    auto manager = GetGlobalManager();
    ASSERT_TRUE(manager);
    bool hasEcho = false;
    for (const auto& t : manager->GetTools())
      hasEcho = hasEcho || t.Name == "echo";
    ASSERT_TRUE(hasEcho) << "server-everything did not connect";
    saved_ = GlobalConfig;
    GlobalConfig.API.BaseURL = svc_.BaseURL();
    GlobalConfig.API.APIKey = "sk-test";
    GlobalConfig.API.DefaultModel = "default-model";
    GlobalConfig.API.Timeout = 0;
    GlobalConfig.API.Temperature = 0;
    GlobalConfig.Prompt.SystemPrompt.clear();
  }
  void TearDown() override { GlobalConfig = saved_; }

  static std::string turn(OpenAIClient& client, const std::string& message,
                          bool interactive = true) {
    MemoryChannel ch;
    Queue<bool> interrupts(1);
    client.ProcessMessageWithFullOptions(message, ch, interrupts, interactive);
    return ch.Output();
  }

  // The context as the service would receive it.
  static json contextJSON(const OpenAIClient& client) {
    ChatCompletionRequest r;
    r.Messages = client.Messages();
    return json::parse(ChatRequestJSON(r))["messages"];
  }

  FakeChatService svc_;
  Config saved_;
  testing::LogCapture log_;
  static inline Config* savedSuite_ = nullptr;
};

// The shapes services stream one call in; each runs the tool once, after the
// main stream, with the whole arguments and the id of the first piece.
TEST_F(ToolCallTest, StreamedCallRunsOnceAndFollowUpAnswerIsRecordedOnce) {
  const std::string first = R"({"message":)";
  const std::string second = R"("你好"})";
  const struct {
    const char* name;
    std::vector<std::string> pieces;
  } shapes[] = {
      {"id and name on the first piece, index on all",
       {ToolCallChunk(0, "call_1", "echo", ""), ToolCallChunk(0, "", "", first),
        ToolCallChunk(0, "", "", second)}},
      {"later pieces carry neither id nor index (joined by the merge)",
       {ToolCallChunk(0, "call_1", "echo", ""), BareArgumentsChunk(first),
        BareArgumentsChunk(second)}},
      // The middle piece is valid JSON by itself, yet only a piece of the call.
      {"id and name repeated on every piece",
       {ToolCallChunk(0, "call_1", "echo", ""), ToolCallChunk(0, "call_1", "echo", first),
        ToolCallChunk(0, "call_1", "echo", R"("你好")"), ToolCallChunk(0, "call_1", "echo", "}")}},
  };
  GlobalConfig.API.Temperature = 0.7;
  std::size_t requests = 0;
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    std::vector<std::string> main = {ContentChunk("我查一下。")};
    main.insert(main.end(), shape.pieces.begin(), shape.pieces.end());
    main.push_back(FinishChunk("tool_calls"));
    svc_.Enqueue(ChatReply::Stream(main));
    svc_.Enqueue(
        ChatReply::Stream({ContentChunk("它说"), ContentChunk("你好。\n"), FinishChunk()}));

    OpenAIClient client("alice");
    client.SetModel("session-model");
    EXPECT_EQ(turn(client, "回声"),
              "我查一下。" + kEchoShown + "Echo: 你好\r\n\r\n" + "它说你好。\r\n" + "\r\n");
    ASSERT_EQ(svc_.RequestCount(), requests + 2);
    auto mainReq = svc_.WaitForRequest(requests).Json();
    EXPECT_EQ(mainReq["model"], "session-model");
    EXPECT_EQ(mainReq["tool_choice"], "auto");
    EXPECT_FALSE(mainReq.contains("max_tokens"));

    auto follow = svc_.WaitForRequest(requests + 1).Json();
    json pair = toolCallPair("call_1", first + second, "Echo: 你好\n");
    EXPECT_EQ(follow["messages"],
              concat({json::array({{{"role", "user"}, {"content", "回声"}}}), pair}));
    EXPECT_EQ(follow["model"], "default-model");
    EXPECT_EQ(follow["max_tokens"], 4000);
    EXPECT_FALSE(follow.contains("tools"));
    EXPECT_FALSE(follow.contains("tool_choice"));
    EXPECT_NE(svc_.WaitForRequest(requests + 1).body.find("\"temperature\":0.7"),
              std::string::npos);

    // Each message once: the end of the main stream adds nothing more.
    EXPECT_EQ(contextJSON(client),
              concat({json::array({{{"role", "user"}, {"content", "回声"}}}), pair,
                      json::array({{{"role", "assistant"},
                                    {"content", "我查一下。[调用工具: echo]它说你好。\n"}}})}));
    requests += 2;
  }
}

// A call complete in one piece runs while the main stream is still open; the
// text after it is recorded on its own, not the whole reply again.
TEST_F(ToolCallTest, CompleteCallRunsMidStreamAndLaterTextIsAddedAlone) {
  svc_.Enqueue(ChatReply::Stream({ToolCallChunk(0, "call_9", "echo", R"({"message":"x"})"),
                                  ContentChunk("之后的话"), FinishChunk()}));
  // A finish reason other than "stop" does not end the follow-up's reading.
  svc_.Enqueue(ChatReply::Stream({ContentChunk("答"), FinishChunk("length"), ContentChunk("复")}));
  OpenAIClient client("bob");
  EXPECT_EQ(turn(client, "q"), kEchoShown + "Echo: x\r\n\r\n答复之后的话\r\n");
  EXPECT_EQ(contextJSON(client),
            concat({json::array({{{"role", "user"}, {"content", "q"}}}),
                    toolCallPair("call_9", R"({"message":"x"})", "Echo: x\n"),
                    json::array({{{"role", "assistant"}, {"content", "[调用工具: echo]答复"}},
                                 {{"role", "assistant"}, {"content", "之后的话"}}})}));
  EXPECT_EQ(log_.Count("检测到完整的工具调用: echo"), 1u);
}

// Two calls streamed interleaved, with ids on their first pieces only: each
// keeps its own arguments and gets its own follow-up, in the model's order.
TEST_F(ToolCallTest, ParallelCallsKeepTheirOwnArguments) {
  svc_.Enqueue(ChatReply::Stream({
      ToolCallChunk(1, "call_b", "echo", ""),
      ToolCallChunk(0, "call_a", "echo", ""),
      ToolCallChunk(0, "", "", R"({"message":)"),
      ToolCallChunk(1, "", "", R"({"message":)"),
      ToolCallChunk(1, "", "", R"("second"})"),
      ToolCallChunk(0, "", "", R"("first"})"),
      FinishChunk("tool_calls"),
  }));
  svc_.Enqueue(ChatReply::Stream({ContentChunk("一"), FinishChunk()}));
  svc_.Enqueue(ChatReply::Stream({ContentChunk("二"), FinishChunk()}));
  OpenAIClient client("carol");
  EXPECT_EQ(turn(client, "两个"),
            kEchoShown + "Echo: first\r\n\r\n一" + kEchoShown + "Echo: second\r\n\r\n二\r\n");
  ASSERT_EQ(svc_.RequestCount(), 3u);
  json user = json::array({{{"role", "user"}, {"content", "两个"}}});
  json pairA = toolCallPair("call_a", R"({"message":"first"})", "Echo: first\n");
  json pairB = toolCallPair("call_b", R"({"message":"second"})", "Echo: second\n");
  json afterA = json::array({{{"role", "assistant"}, {"content", "[调用工具: echo]一"}}});
  json afterB = json::array({{{"role", "assistant"}, {"content", "[调用工具: echo]二"}}});
  EXPECT_EQ(svc_.WaitForRequest(2).Json()["messages"], concat({user, pairA, afterA, pairB}));
  EXPECT_EQ(contextJSON(client), concat({user, pairA, afterA, pairB, afterB}));
}

// Ctrl+C during the follow-up ends it at once; what it streamed so far stays
// in the context, and the main stream shows the interruption without going on.
TEST_F(ToolCallTest, InterruptDuringTheFollowUpKeepsWhatItHas) {
  svc_.Enqueue(ChatReply::Stream({ToolCallChunk(0, "call_i", "echo", R"({"message":"x"})"),
                                  ContentChunk("不该出现"), FinishChunk()}));
  ChatReply stalled;
  stalled.Data(ContentChunk("部分")).Then(ChatReply::End::Stall);
  svc_.Enqueue(stalled);

  OpenAIClient client("erin");
  MemoryChannel ch;
  Queue<bool> interrupts(0);
  auto done = std::async(std::launch::async, [&] { client.ProcessMessage("q", ch, interrupts); });
  ASSERT_TRUE(ch.WaitForOutput("部分"));
  ASSERT_TRUE(interrupts.Send(true));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the stalled follow-up was not woken by the interrupt";
  EXPECT_EQ(ch.Output(), kEchoShown + "Echo: x\r\n\r\n部分\r\n[已中断]\r\n");
  EXPECT_EQ(contextJSON(client),
            concat({json::array({{{"role", "user"}, {"content", "q"}}}),
                    toolCallPair("call_i", R"({"message":"x"})", "Echo: x\n"),
                    json::array({{{"role", "assistant"}, {"content", "[调用工具: echo]部分"}}})}));
  EXPECT_TRUE(log_.Contains("接收工具后续对话流响应失败: context canceled")) << log_.Text();
}

// Calls that fail show their text, record the pair with the error as the
// result, and ask for no follow-up; a one-shot turn shows no tool lines.
TEST_F(ToolCallTest, FailedAndQuietCalls) {
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    bool interactive;
    std::string shown;
    std::string toolMessage; // empty: no pair at all
    std::string arguments;
    std::size_t requests;
  } cases[] = {
      {"unknown tool",
       {ToolCallChunk(0, "c1", "no_such_tool", "{}")},
       true,
       "\r\n❌ 工具调用失败: 工具 no_such_tool 不存在\r\n",
       "工具调用失败: 工具 no_such_tool 不存在",
       "{}",
       1},
      {"arguments that are a JSON array",
       {ToolCallChunk(0, "c1", "echo", R"(["a"])")},
       true,
       "\r\n❌ 解析工具参数失败: 参数不是JSON对象，而是array\r\n原始参数: [\"a\"]\r\n",
       "工具参数解析失败: 参数不是JSON对象，而是array",
       R"(["a"])",
       1},
      {"arguments that never received a name are dropped",
       {ToolCallChunk(0, "", "", R"({"message":"x"})")},
       true,
       "",
       "",
       "",
       1},
      {"one-shot turn",
       {ToolCallChunk(0, "c1", "echo", R"({"message":"静"})")},
       false,
       "",
       "Echo: 静\n",
       R"({"message":"静"})",
       2},
  };
  std::size_t requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> main = c.pieces;
    main.push_back(FinishChunk("tool_calls"));
    svc_.Enqueue(ChatReply::Stream(main));
    if (c.requests == 2) svc_.Enqueue(ChatReply::Stream({ContentChunk("好"), FinishChunk()}));

    OpenAIClient client("dave");
    std::string followText = c.requests == 2 ? "好" : "";
    EXPECT_EQ(turn(client, "go", c.interactive), c.shown + followText + "\r\n");
    EXPECT_EQ(svc_.RequestCount(), requests + c.requests);
    requests = svc_.RequestCount();

    json expected = json::array({{{"role", "user"}, {"content", "go"}}});
    if (!c.toolMessage.empty()) {
      std::string name = std::string(c.name) == "unknown tool" ? "no_such_tool" : "echo";
      json pair = toolCallPair("c1", c.arguments, c.toolMessage);
      pair[0]["tool_calls"][0]["function"]["name"] = name;
      expected = concat({expected, pair});
    }
    if (!followText.empty()) {
      expected.push_back({{"role", "assistant"}, {"content", "[调用工具: echo]好"}});
    }
    EXPECT_EQ(contextJSON(client), expected);
  }
}

} // namespace
} // namespace brivane
