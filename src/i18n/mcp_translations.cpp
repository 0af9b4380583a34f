/*
 * Holds the built-in MCP texts for zh-cn and en-us as flat key-to-text tables. AddMCPTranslations
 * merges them into the catalogue, replacing pack texts that have the same keys.
 */
#include "i18n/catalogue.h"

namespace brivane::i18n_internal {

// Built on the first call and kept for the life of the process. C++ initialises the static once
// even when several threads call at the same time, and every call returns the same map.
const std::map<Language, MessageTable>& mcpTranslations() {
  static const std::map<Language, MessageTable> table = {
      {"zh-cn",
       {
           {"mcp.calling_tool", "正在调用工具"},
           {"mcp.tool_error", "工具调用错误"},
           {"mcp.tool_execution_error", "工具执行失败"},
           {"mcp.tool_success", "工具执行成功:"},
           {"mcp.manager_starting", "启动MCP管理器..."},
           {"mcp.manager_started", "MCP管理器启动成功"},
           {"mcp.manager_stopped", "MCP管理器已停止"},
           {"mcp.server_connected", "已连接到MCP服务器:"},
           {"mcp.server_disconnected", "与MCP服务器断开连接:"},
           {"mcp.tools_refreshed", "工具列表已刷新"},
           {"mcp.no_tools", "没有可用的MCP工具"},
       }},
      {"en-us",
       {
           {"mcp.calling_tool", "Calling tool"},
           {"mcp.tool_error", "Tool call error"},
           {"mcp.tool_execution_error", "Tool execution failed"},
           {"mcp.tool_success", "Tool executed successfully:"},
           {"mcp.manager_starting", "Starting MCP manager..."},
           {"mcp.manager_started", "MCP manager started successfully"},
           {"mcp.manager_stopped", "MCP manager stopped"},
           {"mcp.server_connected", "Connected to MCP server:"},
           {"mcp.server_disconnected", "Disconnected from MCP server:"},
           {"mcp.tools_refreshed", "Tool list refreshed"},
           {"mcp.no_tools", "No MCP tools available"},
       }},
  };
  return table;
}

} // namespace brivane::i18n_internal
