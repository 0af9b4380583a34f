#pragma once

// The tool catalogue's pure parts: reduced schemas and result texts.

#include "mcp/client.h"
#include "mcp/manager.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace brivane::mcp {

// {"type":"object","properties":{name:{"type":t,"description":d}}} from a tool's
// input schema; t is "" unless the property names one single type, d only when
// not empty. Everything else is dropped. Null when there is no schema.
nlohmann::json ReduceSchema(const nlohmann::json* inputSchema);

// The Tool records of one "tools/list" page, in its order. Entries that are not
// objects with a text name are skipped.
std::vector<Tool> ToolsFromListing(const std::string& serverName, const nlohmann::json& tools);

// The text handed to the model: each item's text and a line feed; an image's
// bytes in "[图片: ...]"; "[未知内容类型]" for other kinds.
std::string ToolResultText(const CallToolResult& result);

// The terminal copy of a text: every "\n" becomes "\r\n".
std::string TerminalText(const std::string& text);

// The kind of a content item as the error log names it.
std::string ContentTypeName(const Content& item);

} // namespace brivane::mcp
