#pragma once

// Preparing the launch of a stdio MCP server: the search-path check, the
// package-runner pre-check and the child's environment.

#include "config/config.h"
#include "mcp/client.h"
#include "util/error.h"

#include <chrono>
#include <string>
#include <vector>

namespace brivane::mcp {

// Extra variables of an "npx" launch, in this order; the pre-check run gets all
// but the last.
inline const std::vector<std::string> kNpxEnvironment = {
    "NPM_CONFIG_YES=true",       "NPM_CONFIG_AUDIT=false",
    "NPM_CONFIG_FUND=false",     "NPM_CONFIG_UPDATE_NOTIFIER=false",
    "NPM_CONFIG_PROGRESS=false", "CI=true",
};
inline constexpr std::chrono::seconds kNpxPreCheckLimit{10};

// Prepares the launch once per server; each connection attempt starts its own
// process from it.
Result<StdioLaunch> createStdioTransport(const MCPServer& server);

// The program must be found as the launch will find it; an "npx" package is run
// once with "--help" to warm it up, but its failure only logs a warning.
Status preCheckCommand(const MCPServer& server);

// The transports that are recognised but refused.
Error createSSETransport();
Error createHTTPTransport();

} // namespace brivane::mcp
