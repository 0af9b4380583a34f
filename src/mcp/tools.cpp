/*
 * Reduces MCP JSON to the catalogue's records and display strings. ToolsFromListing walks one
 * tools/list array, builds a Tool for each usable entry and sends its inputSchema through
 * ReduceSchema. ToolResultText, TerminalText and ContentTypeName turn content items into text for
 * the model, the terminal and the error log.
 */
#include "mcp/tools.h"

#include "util/format.h"

namespace brivane::mcp {

using nlohmann::json;

json ReduceSchema(const json* inputSchema) {
  // A missing schema and an explicit JSON null both give null; any other non-object value still
  // gives an object with empty properties.
  if (!inputSchema || inputSchema->is_null()) return nullptr;
  json properties = json::object();
  if (inputSchema->is_object()) {
    auto props = inputSchema->find("properties");
    if (props != inputSchema->end() && props->is_object()) {
      for (const auto& [name, schema] : props->items()) {
        // The type starts empty so each property keeps its key whatever its schema holds; e.g.
        // {"type":["string","null"]} reduces to {"type":""}.
        json reduced = {{"type", ""}};
        if (schema.is_object()) {
          if (auto t = schema.find("type"); t != schema.end() && t->is_string()) {
            reduced["type"] = *t;
          }
          if (auto d = schema.find("description");
              d != schema.end() && d->is_string() && !d->get_ref<const std::string&>().empty()) {
            reduced["description"] = *d;
          }
        }
        properties[name] = std::move(reduced);
      }
    }
  }
  return json{{"type", "object"}, {"properties", std::move(properties)}};
}

std::vector<Tool> ToolsFromListing(const std::string& serverName, const json& tools) {
  std::vector<Tool> out;
  if (!tools.is_array()) return out;
  for (const json& t : tools) {
    if (!t.is_object()) continue;
    auto name = t.find("name");
    if (name == t.end() || !name->is_string()) continue;
    Tool tool;
    tool.Name = name->get<std::string>();
    if (auto d = t.find("description"); d != t.end() && d->is_string()) {
      tool.Description = d->get<std::string>();
    }
    auto schema = t.find("inputSchema");
    tool.Schema = ReduceSchema(schema == t.end() ? nullptr : &*schema);
    tool.ServerName = serverName;
    out.push_back(std::move(tool));
  }
  return out;
}

std::string ToolResultText(const CallToolResult& result) {
  std::string text;
  for (const Content& item : result.content) {
    switch (item.kind) {
    case Content::Kind::Text:
      // Every text item ends with a line feed, so items "a" and "b" give "a\nb\n".
      text += item.text + "\n";
      break;
    case Content::Kind::Image:
      text += Sprintf("[图片: %s]\n", item.data);
      break;
    default:
      text += "[未知内容类型]\n";
      break;
    }
  }
  return text;
}

std::string TerminalText(const std::string& text) {
  std::string out;
  // Reserves room for one extra CR per 16 bytes; more line feeds only make the string grow.
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string ContentTypeName(const Content& item) {
  switch (item.kind) {
  case Content::Kind::Text:
    return "TextContent";
  case Content::Kind::Image:
    return "ImageContent";
  case Content::Kind::Audio:
    return "AudioContent";
  case Content::Kind::ResourceLink:
    return "ResourceLink";
  case Content::Kind::Resource:
    return "EmbeddedResource";
  case Content::Kind::Unknown:
    break;
  }
  // Unknown kinds end up here carrying their own type string, e.g. typeName "video" gives
  // UnknownContent(video).
  return "UnknownContent(" + item.typeName + ")";
}

} // namespace brivane::mcp
