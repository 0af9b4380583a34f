// The server with real MCP servers: they are connected before the SSH server
// listens, and an interrupt closes them between the two shutdown lines, leaving
// no child behind (server-everything does not exit when its input closes).
#include "support/server_harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace brivane {
namespace {

using testing::ServerHarness;

// Directory of the installed MCP server packages under the source tree; the test checks one entry
// script exists there before starting anything.
const std::string kPackages =
    std::string(BRIVANE_SOURCE_DIR) + "/tests/node_modules/@modelcontextprotocol/";

// Reads each thread's /proc children file, because each file lists only the children started by
// that thread; returns an empty list when the task directory cannot be opened.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(taskDir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    // Skips the "." and ".." entries.
    if (e->d_name[0] == '.') continue;
    std::ifstream in(taskDir + "/" + e->d_name + "/children");
    for (pid_t child; in >> child;)
      out.push_back(child);
  }
  ::closedir(d);
  return out;
}

// Signal 0 sends nothing: the call succeeds while the pid still exists, including as a zombie not
// yet reaped.
bool alive(pid_t pid) {
  return ::kill(pid, 0) == 0;
}

// Gives a byte offset, not a line number; comparing two offsets tells which text came first in the
// log.
std::size_t lineOf(const std::string& log, const std::string& text) {
  std::size_t at = log.find(text);
  return at == std::string::npos ? std::string::npos : at;
}

TEST(McpShutdown, ServersConnectBeforeListeningAndAreClosedOnInterrupt) {
  struct stat st;
  ASSERT_EQ(::stat((kPackages + "server-everything/dist/index.js").c_str(), &st), 0)
      << "run scripts/npm-deps.sh first";
  std::string yaml = "mcp:\n"
                     "  enabled: true\n"
                     "  servers:\n"
                     "    - name: everything\n"
                     "      transport: stdio\n"
                     "      command: [node, \"" +
                     kPackages +
                     "server-everything/dist/index.js\"]\n"
                     "      enabled: true\n"
                     "    - name: files\n"
                     "      transport: stdio\n"
                     "      command: [node, \"" +
                     kPackages +
                     "server-filesystem/dist/index.js\", /tmp]\n"
                     "      enabled: true\n";
  ServerHarness server({.yaml = yaml});
  ASSERT_TRUE(server.WaitReady()) << server.Stderr();

  std::string log = server.Stderr();
  std::size_t started = lineOf(log, "MCP管理器启动成功，已连接 2 个服务器");
  std::size_t listening = lineOf(log, "BRIVANE Server listening on port");
  ASSERT_NE(started, std::string::npos) << log;
  // The MCP start-up line must come before the listening line.
  EXPECT_LT(started, listening) << log;

  // Read once the server is ready: both configured servers run as direct children, so exactly 2
  // are expected.
  std::vector<pid_t> children = childrenOf(server.Pid());
  ASSERT_EQ(children.size(), 2u) << log;

  server.Signal(SIGINT);
  ASSERT_EQ(server.WaitExit(), 0) << server.Stderr();
  // The log is read again after exit, since the shutdown lines are written after the signal.
  log = server.Stderr();
  std::size_t stopping = lineOf(log, "收到退出信号，正在关闭服务...");
  std::size_t mcpStop = lineOf(log, "停止MCP管理器...");
  std::size_t stopped = lineOf(log, "服务已关闭");
  ASSERT_NE(stopped, std::string::npos) << log;
  EXPECT_LT(stopping, mcpStop) << log;
  EXPECT_LT(mcpStop, stopped) << log;
  // The manager reaped its children before the last line; none may linger as
  // an orphan of init.
  for (pid_t child : children)
    EXPECT_FALSE(alive(child)) << "child " << child << " survived";
}

} // namespace
} // namespace brivane
