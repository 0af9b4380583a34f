/*
 * Table-driven tests pin down how MCP tool data is turned into local form. ReduceSchema trims an
 * input schema to each property's type and description, ToolsFromListing builds one record per
 * named tool, DecodeCallToolResult reads a call's content items and base64 payloads, and
 * ToolResultText with TerminalText render a result as lines. Each case streams its label into the
 * failure message, so a broken case names itself.
 */
#include "mcp/client.h"
#include "mcp/tools.h"

#include <gtest/gtest.h>

namespace brivane::mcp {
namespace {

using nlohmann::json;

// Per property only "type" survives, and only when it is a single string; a list of types, a
// missing type or a non-object property all become the empty string. A "description" is kept only
// when non-empty. Every expected output here carries a "properties" map, even when the input's is
// absent or an array.
TEST(ReduceSchemaTest, KeepsOnlyTypeAndDescriptionOfEachProperty) {
  struct Case {
    const char* what;
    json in;
    json out;
  } cases[] = {
      {"required, enum, default and nested schemas dropped",
       json::parse(R"({"$schema":"x","type":"object","title":"T","description":"D",
         "properties":{"mode":{"type":"string","enum":["a","b"],"default":"a","description":"How"},
                       "opts":{"type":"object","properties":{"x":{"type":"number"}}},
                       "list":{"type":"array","items":{"type":"string"}}},
         "required":["mode"],"additionalProperties":false})"),
       json::parse(R"({"type":"object","properties":{
         "mode":{"type":"string","description":"How"},"opts":{"type":"object"},
         "list":{"type":"array"}}})")},
      {"a list of types or no type gives the empty type",
       json::parse(R"({"type":"object","properties":{"flag":{"type":["boolean","string"]},
         "ref":{"$ref":"#/defs/x"},"any":true}})"),
       json::parse(R"({"type":"object","properties":{"flag":{"type":""},"ref":{"type":""},
         "any":{"type":""}}})")},
      {"an empty description is left out",
       json::parse(R"({"type":"object","properties":{"p":{"type":"string","description":""}}})"),
       json::parse(R"({"type":"object","properties":{"p":{"type":"string"}}})")},
      {"no properties gives an empty map", json::parse(R"({"type":"object"})"),
       json::parse(R"({"type":"object","properties":{}})")},
      {"properties that are not a map count as none",
       json::parse(R"({"type":"object","properties":[1]})"),
       json::parse(R"({"type":"object","properties":{}})")},
  };
  // Whole JSON values are compared, so a stray key left in the output fails a case just as a
  // missing one does.
  for (const auto& c : cases)
    EXPECT_EQ(ReduceSchema(&c.in), c.out) << c.what;
  // A null pointer and a JSON null both give null, unlike a schema with no properties, which gives
  // an object with an empty map.
  EXPECT_TRUE(ReduceSchema(nullptr).is_null());
  json null;
  EXPECT_TRUE(ReduceSchema(&null).is_null());
}

TEST(ToolsFromListingTest, MakesOneRecordPerNamedTool) {
  // Entries without a "name" and entries that are not objects are skipped, so these five entries
  // give three records, in listing order.
  auto tools = ToolsFromListing("srv", json::parse(R"([
    {"name":"a","description":"first","inputSchema":{"type":"object","properties":{}}},
    {"name":"b"},
    {"description":"no name"},
    "not a tool",
    {"name":"c","inputSchema":{"type":"object","properties":{"q":{"type":"string"}}}}])"));
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0].Name, "a");
  EXPECT_EQ(tools[0].Description, "first");
  EXPECT_EQ(tools[0].ServerName, "srv");
  EXPECT_EQ(tools[1].Name, "b");
  EXPECT_EQ(tools[1].Description, "");
  // A tool without "inputSchema" keeps a null Schema rather than an empty reduced object.
  EXPECT_TRUE(tools[1].Schema.is_null());
  // This schema is already in reduced form, so the check holds whether or not the listing reduces
  // it.
  EXPECT_EQ(tools[2].Schema,
            json::parse(R"({"type":"object","properties":{"q":{"type":"string"}}})"));
}

TEST(DecodeCallToolResultTest, ReadsEveryKindAndRefusesBrokenShapes) {
  // One item of each kind; an unrecognised "type" is kept as an item rather than rejected, and its
  // name appears in ContentTypeName.
  auto r = DecodeCallToolResult(json::parse(R"({"content":[
    {"type":"text","text":"hi"},{"type":"image","data":"UE5H","mimeType":"image/png"},
    {"type":"audio","data":"AAAA"},{"type":"resource_link","uri":"u"},
    {"type":"resource","resource":{}},{"type":"hologram"}],
    "structuredContent":{"x":1}})"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->isError);
  ASSERT_EQ(r->content.size(), 6u);
  EXPECT_EQ(r->content[0].text, "hi");
  // Image data arrives base64-encoded and is stored decoded, so "UE5H" is expected to become
  // "PNG".
  EXPECT_EQ(r->content[1].data, "PNG");
  std::vector<std::string> names;
  for (const auto& c : r->content)
    names.push_back(ContentTypeName(c));
  EXPECT_EQ(names,
            (std::vector<std::string>{"TextContent", "ImageContent", "AudioContent", "ResourceLink",
                                      "EmbeddedResource", "UnknownContent(hologram)"}));

  // A result without "content" gives an empty list, not an error, and "isError" is read
  // independently of it.
  auto flagged = DecodeCallToolResult(json::parse(R"({"isError":true})"));
  ASSERT_TRUE(flagged);
  EXPECT_TRUE(flagged->isError);
  EXPECT_TRUE(flagged->content.empty());

  // A top-level array, a non-array "content", a non-object item and image data that is not valid
  // base64 all fail. rfind at position 0 can only match at the start, so it checks that the
  // message begins with the shared prefix.
  for (const char* bad : {R"([])", R"({"content":"x"})", R"({"content":[1]})",
                          R"({"content":[{"type":"image","data":"***"}]})"}) {
    auto d = DecodeCallToolResult(json::parse(bad));
    ASSERT_FALSE(d) << bad;
    EXPECT_EQ(d.error().message.rfind("无法解析工具结果: ", 0), 0u) << d.error().message;
  }
}

// Padding is optional, CR LF inside the input is skipped, and a lone character, a character
// outside the alphabet, "=" before data or a third "=" make the input invalid.
TEST(DecodeBase64Test, StandardAlphabetWithOrWithoutPadding) {
  struct Case {
    const char* in;
    const char* out; // nullptr: invalid
  } cases[] = {
      {"", ""},           {"TQ==", "M"},       {"TWE=", "Ma"},     {"TWFu", "Man"},
      {"TWFuTQ", "ManM"}, {"TW\r\nFu", "Man"}, {"TW=Fu", nullptr}, {"T", nullptr},
      {"T-==", nullptr},  {"TQ===", nullptr},
  };
  for (const auto& c : cases) {
    auto d = DecodeBase64(c.in);
    if (c.out) {
      ASSERT_TRUE(d) << c.in;
      EXPECT_EQ(*d, c.out) << c.in;
    } else {
      EXPECT_FALSE(d) << c.in;
    }
  }
}

// Each item becomes one LF-terminated line; audio gets a placeholder and image data is inserted
// byte for byte, NUL included. TerminalText turns every LF into CR LF even after an existing CR,
// so "x\r\ny\n" becomes "x\r\r\ny\r\n".
TEST(ToolResultTextTest, OneLinePerItemAndTerminalLineEnds) {
  auto text = [](Content::Kind k, std::string t = "", std::string data = "") {
    Content c;
    c.kind = k;
    c.text = std::move(t);
    c.data = std::move(data);
    return c;
  };
  struct Case {
    const char* what;
    std::vector<Content> items;
    std::string result, terminal;
  } cases[] = {
      {"no items", {}, "", ""},
      {"two texts",
       {text(Content::Kind::Text, "a"), text(Content::Kind::Text, "b")},
       "a\nb\n",
       "a\r\nb\r\n"},
      {"text with CR LF", {text(Content::Kind::Text, "x\r\ny")}, "x\r\ny\n", "x\r\r\ny\r\n"},
      {"audio between texts",
       {text(Content::Kind::Text, "a"), text(Content::Kind::Audio), text(Content::Kind::Text, "b")},
       "a\n[未知内容类型]\nb\n",
       "a\r\n[未知内容类型]\r\nb\r\n"},
      {"image bytes unchanged",
       {text(Content::Kind::Image, "", std::string("P\0G", 3))},
       "[图片: " + std::string("P\0G", 3) + "]\n",
       "[图片: " + std::string("P\0G", 3) + "]\r\n"},
  };
  for (const auto& c : cases) {
    CallToolResult r;
    r.content = c.items;
    std::string got = ToolResultText(r);
    EXPECT_EQ(got, c.result) << c.what;
    EXPECT_EQ(TerminalText(got), c.terminal) << c.what;
  }
}

} // namespace
} // namespace brivane::mcp
