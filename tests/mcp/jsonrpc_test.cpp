/*
 * Tests the JSON-RPC layer of the MCP client. ParseMessage turns one line into a request, response
 * or notification and refuses anything else. SanitizeJSONText replaces broken UTF-8 and unpaired
 * surrogate escapes before parsing. The Encode functions produce compact one-line messages with
 * sorted keys. IntegerId accepts only whole-number ids, and LineBuffer rebuilds lines from reads
 * that may end anywhere, dropping lines over its length limit.
 */
#include "mcp/jsonrpc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brivane::mcp {
namespace {

using nlohmann::json;

// The kind depends on which keys are present, not on their order. A method with a non-null id is a
// request, and a method with no id or a null id is a notification. A result or error with an id is
// a response.
TEST(ParseMessageTest, ClassifiesMessagesWhateverTheKeyOrder) {
  struct Case {
    std::string line;
    Message::Kind kind;
    // nullptr is the expected id of a notification, including one that carried "id":null.
    json id;
    // Empty for responses, which have no method.
    std::string method;
  } cases[] = {
      // Real servers put "result" before "id" and "method" before "jsonrpc".
      {R"({"result":{"x":1},"jsonrpc":"2.0","id":7})", Message::Kind::Response, 7, ""},
      {R"({"method":"roots/list","jsonrpc":"2.0","id":0})", Message::Kind::Request, 0,
       "roots/list"},
      {R"({"jsonrpc":"2.0","id":"abc","method":"ping"})", Message::Kind::Request, "abc", "ping"},
      {R"({"method":"notifications/tools/list_changed","jsonrpc":"2.0"})",
       Message::Kind::Notification, nullptr, "notifications/tools/list_changed"},
      {R"({"jsonrpc":"2.0","id":null,"method":"notifications/message","params":{}})",
       Message::Kind::Notification, nullptr, "notifications/message"},
      {R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":3})",
       Message::Kind::Response, 3, ""},
  };
  for (const auto& c : cases) {
    auto m = ParseMessage(c.line);
    // ASSERT ends the test at the first case that does not parse, since the m-> lines below would
    // otherwise read an error.
    ASSERT_TRUE(m) << c.line << ": " << m.error().message;
    EXPECT_EQ(m->kind, c.kind) << c.line;
    EXPECT_EQ(m->id, c.id) << c.line;
    EXPECT_EQ(m->method, c.method) << c.line;
  }
  // cases[5] is the error reply: its code and message go into their own fields and isError is set,
  // instead of filling result.
  auto err = ParseMessage(cases[5].line);
  EXPECT_TRUE(err->isError);
  EXPECT_EQ(err->errorCode, -32601);
  EXPECT_EQ(err->errorMessage, "Method not found");
  // result keeps the decoded object, here {"x":1} from the first case.
  EXPECT_EQ(ParseMessage(cases[0].line)->result, (json{{"x", 1}}));
}

// Each line fails for its own reason: stderr banner text, empty input, a top-level array, a bare
// number, an object with neither method nor result or error, an id alone, a non-string method, and
// JSON cut off mid-value.
TEST(ParseMessageTest, RejectsWhatIsNotAMessage) {
  for (const char* line :
       {"Secure MCP Filesystem Server running on stdio", "", "[1,2]", "42", R"({"jsonrpc":"2.0"})",
        R"({"id":1})", R"({"method":5,"id":1})", "{\"id\":1,\"result\":"}) {
    EXPECT_FALSE(ParseMessage(line)) << line;
  }
}

TEST(ParseMessageTest, UntrustedTextBecomesReplacementCharacters) {
  // Invalid UTF-8 and a lone surrogate escape would make a strict decoder drop
  // the whole answer, and the caller would wait for it until its time limit.
  auto m = ParseMessage("{\"id\":1,\"result\":{\"t\":\"a\xff"
                        "b\\ud83d c\"}}");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->result["t"], "a\xEF\xBF\xBD"
                            "b\xEF\xBF\xBD c");
}

TEST(SanitizeJSONTextTest, TouchesOnlyWhatIsBroken) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"("plain ascii")", R"("plain ascii")"},
      {"\"\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80\"",
       "\"\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80\""},
      {R"("\ud83d\ude00")", R"("\ud83d\ude00")"}, // a proper pair stays
      {R"("\ud83d")", R"("\ufffd")"},
      {R"("\ude00x")", R"("\ufffdx")"},
      {R"("\ud83d\u0041")", R"("\ufffd\u0041")"},
      {R"("\\ud83d")", R"("\\ud83d")"},                 // an escaped backslash, then plain text
      {"\"\xC0\xAF\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""}, // overlong
      {"\"\xED\xA0\x80\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""}, // encoded surrogate
      {"\"\xE4\xB8\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                 // cut short
  };
  // Bad byte sequences are replaced byte by byte: the two-byte overlong form gives two U+FFFD, the
  // three-byte encoded surrogate gives three, and a three-byte character cut after two bytes gives
  // two.
  for (const auto& c : cases)
    EXPECT_EQ(SanitizeJSONText(c.in), c.out) << c.in;
}

TEST(EncodeTest, MessagesAreSingleLinesThatNeverThrow) {
  // The newline inside the value is written as the escape \n, so the whole message stays on one
  // line ending in a single real newline.
  std::string req = EncodeRequest(0, "tools/call", json{{"name", "x\ny"}});
  EXPECT_EQ(
      req,
      "{\"id\":0,\"jsonrpc\":\"2.0\",\"method\":\"tools/call\",\"params\":{\"name\":\"x\\ny\"}}\n");
  // A null params is left out rather than written as null.
  EXPECT_EQ(EncodeNotification("notifications/initialized", nullptr),
            "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n");
  EXPECT_EQ(EncodeResult(0, json{{"roots", json::array()}}),
            "{\"id\":0,\"jsonrpc\":\"2.0\",\"result\":{\"roots\":[]}}\n");
  // The id may be a string; code and message sit under error.
  EXPECT_EQ(EncodeError("s", kMethodNotFound, "no"),
            "{\"error\":{\"code\":-32601,\"message\":\"no\"},\"id\":\"s\",\"jsonrpc\":\"2.0\"}\n");
  // Invalid bytes in a value come out as U+FFFD in the encoded text.
  std::string bad = EncodeResult(1, json{{"text", "\xff\xfe"}});
  EXPECT_NE(bad.find("\xEF\xBF\xBD"), std::string::npos);
}

// Signed, unsigned and whole floating values give an id; 5.5, a numeric string and null give an
// empty result.
TEST(IntegerIdTest, AcceptsIntegralNumbersOnly) {
  EXPECT_EQ(IntegerId(json(0)), 0);
  EXPECT_EQ(IntegerId(json(5u)), 5);
  EXPECT_EQ(IntegerId(json(5.0)), 5);
  EXPECT_FALSE(IntegerId(json(5.5)));
  EXPECT_FALSE(IntegerId(json("5")));
  EXPECT_FALSE(IntegerId(json(nullptr)));
}

// A stream of messages split at every byte offset yields the same lines:
// reads end anywhere, also inside a multi-byte character.
TEST(LineBufferTest, SplitAtEveryOffset) {
  // The stream holds a three-byte character, an empty line between \n and \r\n, CRLF endings, and
  // a trailing fragment with no newline that is never returned.
  const std::string stream = "{\"a\":\"\xE4\xB8\xAD\"}\n\r\n{\"b\":2}\r\n{\"c\":3}\npartial";
  const std::vector<std::string> want = {"{\"a\":\"\xE4\xB8\xAD\"}", "", "{\"b\":2}", "{\"c\":3}"};
  // cut runs from 0 through size(), so both an empty first read and an empty second read are
  // covered.
  for (std::size_t cut = 0; cut <= stream.size(); cut++) {
    LineBuffer lb;
    std::vector<std::string> got;
    lb.Append(std::string_view(stream).substr(0, cut));
    while (auto l = lb.Next())
      got.push_back(*l);
    lb.Append(std::string_view(stream).substr(cut));
    while (auto l = lb.Next())
      got.push_back(*l);
    EXPECT_EQ(got, want) << "cut at " << cut;
  }
}

TEST(LineBufferTest, DropsOverlongLinesAndGoesOn) {
  // Lines longer than 8 bytes are discarded up to their newline, even when they span several
  // Appends.
  LineBuffer lb(8);
  // 0123456789 already exceeds 8 bytes with no newline yet, so abcdef and tail belong to the same
  // discarded line.
  lb.Append("short\n0123456789");
  lb.Append("abcdef");
  lb.Append("tail\nnext\n");
  EXPECT_EQ(lb.Next(), "short");
  EXPECT_EQ(lb.Next(), "next");
  EXPECT_FALSE(lb.Next());
  // TakeOverflow reports the drop once and then clears the flag.
  EXPECT_TRUE(lb.TakeOverflow());
  EXPECT_FALSE(lb.TakeOverflow());
  lb.Append("0123456789\nok\n"); // overlong but complete in one read
  EXPECT_EQ(lb.Next(), "ok");
  // The flag is set again by this second drop.
  EXPECT_TRUE(lb.TakeOverflow());
}

} // namespace
} // namespace brivane::mcp
