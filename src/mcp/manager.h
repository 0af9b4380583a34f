#pragma once

#include "util/error.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace brivane {

class SessionChannel;

// One tool of a connected MCP server, with its reduced argument schema
// ({"type":"object","properties":{name:{"type":..,"description":..}}}) or null.
struct Tool {
  std::string Name;
  std::string Description;
  nlohmann::json Schema;
  std::string ServerName;
};

class MCPManager {
public:
  virtual ~MCPManager() = default;
  // Connects every enabled server of GlobalConfig.MCP one after another (with
  // retries), lists their tools and starts the refresh task. Succeeds whatever
  // the servers do; does nothing but log when MCP is disabled.
  virtual Status Start() = 0;
  // Cancels calls and listings in flight, ends the refresh task, closes every
  // session (ending its server process) and empties the manager. Not restartable.
  virtual void Stop() = 0;
  // Asks the refresh task for a refresh now; never blocks.
  virtual void RefreshTools() = 0;
  // A copy of the combined tool list, taken under the read lock.
  virtual std::vector<Tool> GetTools() const = 0;
  // Runs a tool on its server within 30 s; shows the call and its outcome on
  // channel when interactive and channel is set. Returns the result text.
  virtual Result<std::string> CallToolWithOptions(const std::string& toolName,
                                                  const nlohmann::json& arguments,
                                                  SessionChannel* channel, bool interactive) = 0;
};

// A new, empty manager: nothing connected, no task started.
std::shared_ptr<MCPManager> NewMCPManager();

// The process-wide manager, or null when none runs. Holders keep it alive
// across a concurrent StopGlobalManager.
std::shared_ptr<MCPManager> GetGlobalManager();

// Creates and starts the process-wide manager once; returns when every enabled
// server has been connected or given up.
Status InitGlobalManager();

// Stops and forgets the process-wide manager; InitGlobalManager may run again.
void StopGlobalManager();

} // namespace brivane
