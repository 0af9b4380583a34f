/*
 * Turns a configured stdio server into a StdioLaunch. createStdioTransport rejects an empty
 * command, runs preCheckCommand, then splits Command into program and arguments over the current
 * environment. The pre-check fails only when the program is not on the search path; an npx package
 * run only logs its outcome. The SSE and HTTP makers always return an error.
 */
#include "mcp/stdio_transport.h"

#include "util/child_process.h"
#include "util/format.h"
#include "util/log.h"

namespace brivane::mcp {

Status preCheckCommand(const MCPServer& server) {
  // front() assumes a non-empty Command, which createStdioTransport checks before calling this.
  const std::string& program = server.Command.front();
  if (!LookPath(program)) return Error{Sprintf("命令 %s 不存在或不在PATH中", program)};
  // A bare "npx" with no package word skips the warm-up run.
  if (program == "npx" && server.Command.size() >= 2) {
    const std::string& package = server.Command[1];
    Logf("检查npx包 %s 是否可用...", package);
    std::vector<std::string> env = MergeEnvironment(
        CurrentEnvironment(), {kNpxEnvironment.begin(), kNpxEnvironment.end() - 1});
    Status st =
        RunWithTimeout("npx", {"--yes", "--quiet", package, "--help"}, env, kNpxPreCheckLimit);
    if (!st) {
      Logf("npx包 %s 预检查失败，但将继续尝试连接: %v", package, st.error());
    } else {
      Logf("npx包 %s 预检查成功", package);
    }
  }
  return {};
}

Result<StdioLaunch> createStdioTransport(const MCPServer& server) {
  if (server.Command.empty()) return Error{"stdio传输需要指定命令"};
  if (Status st = preCheckCommand(server); !st) {
    return Error{Sprintf("命令预检查失败: %v", st.error())};
  }
  StdioLaunch launch;
  launch.program = server.Command.front();
  launch.args.assign(server.Command.begin() + 1, server.Command.end());
  launch.env = CurrentEnvironment();
  if (launch.program == "npx") {
    launch.env = MergeEnvironment(std::move(launch.env), kNpxEnvironment);
    Logf("为npx命令设置了特殊环境变量: %v", server.Command);
  } else if (launch.program == "uvx") {
    Logf("为uvx命令设置了环境变量: %v", server.Command);
  }
  return launch;
}

Error createSSETransport() {
  return Error{"SSE传输暂时不支持"};
}

Error createHTTPTransport() {
  return Error{"HTTP传输暂时不支持"};
}

} // namespace brivane::mcp
