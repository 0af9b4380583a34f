/*
 * Tests the server-sent-events decoder that turns a streamed chat-completion body into Chunk, End
 * and Fail events, along with the JSON text cleanup, request serialization and float formatting
 * used beside it. Each decoding case goes through decode, which gives the pieces to one
 * SSEDecoder::Feed at a time and then calls Finish, and through describe, which flattens the
 * resulting events into one comparable line. The table of valid streams is run whole, cut once at
 * every byte, and fed byte by byte, so the decoder must carry partial lines, CR LF pairs, UTF-8
 * characters and JSON escapes from one read to the next. Failing streams must end in a Fail event
 * whose message prefix is checked.
 */
#include "ai/chat_types.h"
#include "ai/sse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brivane {
namespace {

// A readable account of the events: "C:<content>" "R:<reasoning>"
// "T:<id>/<name>/<args>" "F:<finish>" per chunk, "[]" for a chunk without
// choices, then "END" or "FAIL:<message>".
std::string describe(const std::vector<StreamEvent>& events) {
  std::string out;
  for (const auto& ev : events) {
    switch (ev.kind) {
    case StreamEvent::Kind::Chunk:
      // A chunk without choices, such as a usage-only chunk, still shows as "[]", so its presence
      // in the event stream can be checked.
      if (ev.chunk.Choices.empty()) {
        out += "[] ";
        break;
      }
      for (const auto& ch : ev.chunk.Choices) {
        // Within a choice the parts appear in the order R, C, T, F, and empty ones are left out.
        // This is why the role-only first chunk of the "openai shape" case adds nothing.
        if (!ch.Delta.ReasoningContent.empty()) out += "R:" + ch.Delta.ReasoningContent + " ";
        if (!ch.Delta.Content.empty()) out += "C:" + ch.Delta.Content + " ";
        for (const auto& t : ch.Delta.ToolCalls) {
          out += "T:" + t.ID + "/" + t.Function.Name + "/" + t.Function.Arguments + " ";
        }
        if (!ch.FinishReason.empty()) out += "F:" + ch.FinishReason + " ";
      }
      break;
    case StreamEvent::Kind::End:
      out += "END";
      break;
    case StreamEvent::Kind::Fail:
      out += "FAIL:" + ev.error.message;
      break;
    }
  }
  return out;
}

// Feeds the pieces as separate reads, then ends the body.
std::string decode(const std::vector<std::string_view>& pieces) {
  // Finish must run after the last piece: streams with no [DONE] line, or whose last line has no
  // line end, still have to produce END.
  SSEDecoder d;
  std::vector<StreamEvent> events;
  for (auto p : pieces)
    d.Feed(p, events);
  d.Finish(events);
  return describe(events);
}

struct StreamCase {
  const char* name;
  std::string input;
  std::string expected;
};

const std::vector<StreamCase>& streamCases() {
  // The table is built once as a function-local static, shared by two tests. Its string_view cuts
  // stay valid because the strings live for the whole program. The cases cover LF, CR LF and a
  // lone CR as line ends, an optional blank or tab after "data:", ignored comment, event, id and
  // retry lines, and bytes after [DONE] being dropped. A surrogate pair split across two events
  // becomes two U+FFFD characters, since each half is lone within its own JSON.
  static const std::vector<StreamCase> cases = {
      {"openai shape",
       "data: {\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"\"},"
       "\"finish_reason\":null}]}\n\n"
       "data: "
       "{\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hel\"},\"finish_reason\":null}]}\n\n"
       "data: "
       "{\"choices\":[{\"index\":0,\"delta\":{\"content\":\"lo\"},\"finish_reason\":null}]}\n\n"
       "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
       "data: [DONE]\n\n",
       "C:Hel C:lo F:stop END"},
      {"crlf line ends",
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\\nb\"}}]}\r\n\r\n"
       "data: [DONE]\r\n\r\n",
       "C:a\nb END"},
      {"lone cr line ends",
       "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\r\rdata: [DONE]\r\r", "C:x END"},
      {"data without blank and with tabs",
       "data:{\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n"
       "data:\t {\"choices\":[{\"delta\":{\"content\":\"y\"}}]}  \n\n"
       "data:[DONE]\n",
       "C:x C:y END"},
      {"comments and event fields",
       ": keep-alive\n\n: PROCESSING\nevent: message\nid: 7\nretry: 3000\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n: ping\n\ndata: [DONE]\n\n",
       "C:x END"},
      {"no done marker",
       "data: {\"choices\":[{\"delta\":{\"content\":\"x\"},\"finish_reason\":\"stop\"}]}\n\n",
       "C:x F:stop END"},
      {"last line without line end",
       "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\ndata: [DONE]", "C:x END"},
      {"multibyte text", "data: {\"choices\":[{\"delta\":{\"content\":\"你好🙂\"}}]}\n\n",
       "C:你好🙂 END"},
      {"escapes and surrogate pair",
       "data: {\"choices\":[{\"delta\":{\"content\":\"\\u00e9\\\\\\ud83d\\ude00\\\"\"}}]}\n\n",
       "C:é\\😀\" END"},
      {"pair split across chunks",
       "data: {\"choices\":[{\"delta\":{\"content\":\"abc\\ud83d\"}}]}\n\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"\\ude00z\"}}]}\n\n",
       "C:abc\xEF\xBF\xBD C:\xEF\xBF\xBDz END"},
      {"empty choices and usage",
       "data: {\"choices\":[],\"usage\":null}\n\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n"
       "data: {\"choices\":[],\"usage\":{\"total_tokens\":9}}\n\n"
       "data: {\"id\":\"no choices\"}\n\ndata: [DONE]\n\n",
       "[] C:x [] [] END"},
      {"reasoning then answer",
       "data: {\"choices\":[{\"delta\":{\"content\":null,\"reasoning_content\":\"think\"}}]}\n\n"
       "data: {\"choices\":[{\"delta\":{\"reasoning\":\"more\"}}]}\n\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"ans\",\"reasoning_content\":null}}]}\n\n",
       "R:think R:more C:ans END"},
      {"tool call pieces",
       "data: {\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":null,"
       "\"tool_calls\":[{\"index\":0,\"id\":\"call_abc\",\"type\":\"function\",\"function\":"
       "{\"name\":\"get_weather\",\"arguments\":\"\"}}]},\"finish_reason\":null}]}\n"
       "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":"
       "{\"arguments\":\"{\\\"loc\"}}]},\"finish_reason\":null}]}\n"
       "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n"
       "data: [DONE]\n",
       "T:call_abc/get_weather/ T://{\"loc F:tool_calls END"},
      {"bytes after done are ignored",
       "data: [DONE]\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"late\"}}]}\n\n", "END"},
  };
  return cases;
}

TEST(SSEDecoder, ValidStreamsDecodeWhole) {
  for (const auto& c : streamCases()) {
    EXPECT_EQ(decode({c.input}), c.expected) << c.name;
  }
}

// A network read can end anywhere: inside a line, a CR LF pair, a UTF-8
// character or a JSON escape. Every cut must give the same events.
TEST(SSEDecoder, ValidStreamsDecodeTheSameSplitAtEveryByte) {
  for (const auto& c : streamCases()) {
    std::string_view in = c.input;
    // Cuts run from 0 to the full size inclusive, so an empty first piece and an empty last piece
    // are both fed.
    for (std::size_t cut = 0; cut <= in.size(); cut++) {
      ASSERT_EQ(decode({in.substr(0, cut), in.substr(cut)}), c.expected)
          << c.name << " split at " << cut;
    }
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < in.size(); i++)
      bytes.push_back(in.substr(i, 1));
    EXPECT_EQ(decode(bytes), c.expected) << c.name << " byte by byte";
  }
}

TEST(SSEDecoder, FailingStreams) {
  // Trace: 300 newlines followed by ": ping" make 301 lines without data, which fails. Exactly 300
  // followed by a data line passes, and the count starts again at each data line.
  std::string blanks300(300, '\n');
  // An error member ends the stream after the chunks that came before it, and later chunks are
  // never reported. A string error is shown as it is, while an object error is shown as compact
  // JSON, so {"code": 500} becomes {"code":500}.
  const StreamCase cases[] = {
      {"error object",
       "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n"
       "data: {\"error\":{\"message\":\"quota exceeded\",\"type\":\"insufficient_quota\"}}\n\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"never\"}}]}\n\n",
       "C:x FAIL:服务返回错误: quota exceeded"},
      {"error text", "data: {\"error\":\"overloaded\"}\n", "FAIL:服务返回错误: overloaded"},
      {"error without space", "data:{\"error\": {\"code\": 500}}\n",
       "FAIL:服务返回错误: {\"code\":500}"},
      {"undecodable chunk", "data: {\"choices\":[\n\n", "FAIL:"},
      {"301 lines without data", blanks300 + ": ping\ndata: [DONE]\n",
       "FAIL:流式响应中连续的空消息过多"},
      {"300 lines without data, then data", blanks300 + "data: [DONE]\n", "END"},
      {"the count restarts at data",
       blanks300 + "data: {\"choices\":[]}\n" + blanks300 + "data: [DONE]\n", "[] END"},
  };
  for (const auto& c : cases) {
    std::string got = decode({c.input});
    // "FAIL:" marks the cases where the parser's own wording varies, so only the decoder's message
    // prefix is compared.
    if (c.expected == "FAIL:") {
      EXPECT_EQ(got.rfind("FAIL:解析流式响应数据失败", 0), 0u) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
  }
}

TEST(SSEDecoder, NullErrorMemberIsNoError) {
  EXPECT_EQ(decode({"data: {\"error\":null,\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n"}),
            "C:x END");
}

TEST(SSEDecoder, OverlongLineFailsInsteadOfGrowing) {
  SSEDecoder d;
  std::vector<StreamEvent> events;
  std::string block(1 << 20, 'a');
  // Each read is 1 MiB of 'a' with no line end, and the failure must come within nine such reads.
  // Checking Finished stops feeding once it has failed, so exactly one Fail event is expected.
  for (int i = 0; i < 9 && !d.Finished(); i++)
    d.Feed(block, events);
  EXPECT_EQ(describe(events), "FAIL:流式响应行过长");
}

TEST(SanitizeJSONText, LoneSurrogatesAndBrokenUTF8BecomeReplacement) {
  const struct {
    std::string in, out;
  } cases[] = {
      {R"("a\ud83d")", R"("a\ufffd")"},
      {R"("\ude00z")", R"("\ufffdz")"},
      {R"("\ud83d\ude00")", R"("\ud83d\ude00")"},
      {R"("\uD83D\uDE00")", R"("\uD83D\uDE00")"},
      {R"("\ud83d\u0041")", R"("\ufffd\u0041")"},
      {R"("\ud83d\ud83d\ude00")", R"("\ufffd\ud83d\ude00")"},
      {R"("\\ud83d")", R"("\\ud83d")"}, // an escaped backslash, then plain text
      {R"("\\\ud83d")", R"("\\\ufffd")"},
      {"\"a\xff"
       "b\"",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\"\xE4\xBD\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\"\xED\xA0\x80\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""}, // UTF-8-encoded surrogate
      {"\"你好\"", "\"你好\""},
      {R"("\u12")", R"("\u12")"}, // broken escapes are left for the parser to reject
  };
  for (const auto& c : cases)
    EXPECT_EQ(SanitizeJSONText(c.in), c.out) << c.in;
}

// Fields that are empty are left out: an assistant message with tool calls has no content, a bare
// assistant message carries only its role, and an empty description is omitted while null
// parameters are kept. stream is always true, and tool_choice "auto" is sent along with tools, as
// the plain request with neither shows.
TEST(ChatRequestJSON, CarriesExactlyTheFieldsThatAreSet) {
  ChatCompletionRequest r;
  r.Model = "m1";
  ChatToolCall call;
  call.ID = "c1";
  call.Type = "function";
  call.Function = {"search", R"({"q":"x"})"};
  r.Messages = {{"system", "sys", {}, {}},
                {"user", "hi\n", {}, {}},
                {"assistant", "", {call}, {}},
                {"tool", "result", {}, "c1"},
                {"assistant", "", {}, {}}};
  r.Temperature = 0.7f;
  r.MaxTokens = 4000;
  FunctionTool withSchema;
  withSchema.Function = {"search", "Searches", {{"type", "object"}}};
  FunctionTool bare;
  bare.Function = {"now", "", nullptr};
  r.Tools = {withSchema, bare};

  std::string text = ChatRequestJSON(r);
  // This text check pins the exact digits. Widening 0.7f to a double would print
  // 0.699999988079071, and the comma after the digits rules out any further digits.
  EXPECT_NE(text.find("\"temperature\":0.7,"), std::string::npos) << text;
  auto expected = nlohmann::json::parse(R"({
    "model": "m1",
    "messages": [
      {"role": "system", "content": "sys"},
      {"role": "user", "content": "hi\n"},
      {"role": "assistant", "tool_calls": [{"id": "c1", "type": "function",
        "function": {"name": "search", "arguments": "{\"q\":\"x\"}"}}]},
      {"role": "tool", "content": "result", "tool_call_id": "c1"},
      {"role": "assistant"}
    ],
    "stream": true,
    "temperature": 0.7,
    "max_tokens": 4000,
    "tools": [
      {"type": "function", "function": {"name": "search", "description": "Searches",
        "parameters": {"type": "object"}}},
      {"type": "function", "function": {"name": "now", "parameters": null}}
    ],
    "tool_choice": "auto"
  })");
  EXPECT_EQ(nlohmann::json::parse(text), expected);

  ChatCompletionRequest plain;
  plain.Model = "m";
  plain.Messages = {{"user", "\xff", {}, {}}}; // invalid UTF-8 is replaced, not thrown over
  EXPECT_EQ(nlohmann::json::parse(ChatRequestJSON(plain)),
            nlohmann::json::parse(R"({"model":"m","messages":[{"role":"user","content":"\ufffd"}],
                                     "stream":true})"));
}

TEST(FormatFloat32, ShortestTextThatReadsBack) {
  EXPECT_EQ(FormatFloat32(0.7f), "0.7");
  EXPECT_EQ(FormatFloat32(1.0f), "1");
  EXPECT_EQ(FormatFloat32(0.1f), "0.1");
  EXPECT_EQ(FormatFloat32(1.2345678f), "1.2345678");
  EXPECT_EQ(FormatFloat32(-0.5f), "-0.5");
}

} // namespace
} // namespace brivane
