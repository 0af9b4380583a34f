#pragma once

#include <chrono>
#include <string>
#include <string_view>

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

// FormatBuildTime for a given build time and clock: a "YYYY-MM-DDTHH:MM:SSZ" time
// is shown in the display form, "unknown" shows now, anything else as it is.
std::string formatBuildTime(std::string_view buildTime, std::chrono::system_clock::time_point now);

} // namespace brivane
