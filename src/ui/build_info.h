#pragma once

#include <string>

namespace brivane {

struct BuildInfo {
  std::string Version;
  std::string GitCommit;
  std::string BuildTime;
  std::string ToolchainVersion;
  std::string Platform;
};

BuildInfo GetBuildInfo();

// The build time as "YYYY-MM-DD HH:MM:SS UTC" (the current time when unknown).
std::string FormatBuildTime();

} // namespace brivane
