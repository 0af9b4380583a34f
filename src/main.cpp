// Process entry: command line -> config -> catalogue -> banner -> MCP -> server -> wait for a signal.
#include "config/config.h"
#include "i18n/i18n.h"
#include "mcp/manager.h"
#include "session/handle_session.h"
#include "ssh/server.h"
#include "ui/banner.h"
#include "util/handles.h"
#include "util/log.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace brivane {
namespace {

constexpr std::string_view kDefaultConfigPath = "config.yaml";

struct CommandLine {
  std::string configPath;
  int exitStatus = -1; // set when the process must end at once
};

void printUsage(const char* program) {
  std::fprintf(stderr, "Usage of %s:\n  -c string\n    \t指定配置文件路径\n", program);
}

// Go's flag rules: single or double dash, "-c x" or "-c=x"; parsing stops at the
// first argument that is not an option, or after "--".
CommandLine parseCommandLine(int argc, char** argv) {
  CommandLine cl;
  const char* program = argc > 0 ? argv[0] : "brivane";
  auto fail = [&](const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    printUsage(program);
    cl.exitStatus = 2;
    return cl;
  };
  for (int i = 1; i < argc; i++) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break; // "--" ends the options
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + std::string(arg));
    }
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      printUsage(program);
      cl.exitStatus = 0;
      return cl;
    }
    if (name != "c") return fail("flag provided but not defined: -" + std::string(name));
    if (!value) {
      if (i + 1 >= argc) return fail("flag needs an argument: -c");
      value = argv[++i];
    }
    cl.configPath = *value;
  }
  if (cl.configPath.empty()) cl.configPath = kDefaultConfigPath;
  return cl;
}

// The signal queue: a pipe the handler writes one byte to. Subscribing installs a
// handler for the whole process, so threads started earlier are covered too.
int signalPipe[2] = {-1, -1};

void onSignal(int) {
  int saved = errno;
  char b = 1;
  // A full pipe drops the signal: one pending signal is all the queue keeps.
  [[maybe_unused]] auto n = ::write(signalPipe[1], &b, 1);
  errno = saved;
}

void subscribeSignals() {
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) Fatalf("signal pipe: %v", errno);
  // The reading end blocks; only the handler's end must never block.
  ::fcntl(signalPipe[0], F_SETFL, 0);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

void waitForSignal() {
  char b;
  while (::read(signalPipe[0], &b, 1) < 0 && errno == EINTR) {
  }
}

void showStartupBanner() {
  std::string banner = GenerateBanner();
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  std::fflush(stdout);
}

int run(int argc, char** argv) {
  // A client or child that goes away must not kill the server with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);

  CommandLine cl = parseCommandLine(argc, argv);
  if (cl.exitStatus >= 0) return cl.exitStatus;

  struct stat info;
  if (::stat(cl.configPath.c_str(), &info) != 0 && errno == ENOENT) {
    std::printf("错误: 配置文件 '%s' 不存在\n", cl.configPath.c_str());
    std::printf("请确保配置文件存在，或使用 -c 参数指定正确的配置文件路径\n");
    std::printf("用法: brivane -c config.yaml\n");
    std::fflush(stdout);
    return 1;
  }

  if (Status st = Load(cl.configPath); !st) Fatalf("Failed to load config:%v", st.error());

  std::string language = GlobalConfig.I18n.Language.empty() ? "zh-cn" : GlobalConfig.I18n.Language;
  if (Status st = Init(language); !st) FatalLine(T("error.lang_load", st.error()));

  showStartupBanner();

  if (Status st = InitGlobalManager(); !st) Logf("初始化MCP管理器失败: %v", st.error());

  subscribeSignals();

  SetSessionHandler(HandleSession);
  auto server = NewServer();
  if (!server) FatalLine(T("error.server_start", server.error()));

  LogLine(T("server.starting", GlobalConfig.Server.Port));

  // The server thread runs for the life of the process; it ends the process
  // itself when the listener cannot be opened.
  std::thread([srv = std::move(server.value())] {
    Status st = srv->Start();
    FatalLine(T("error.server_start", st ? Error{"server stopped"} : st.error()));
  }).detach();

  waitForSignal();
  LogLine("收到退出信号，正在关闭服务...");
  StopGlobalManager();
  LogLine("服务已关闭");
  std::fflush(stdout);
  // Open connections end with the process; their threads are not unwound.
  std::_Exit(0);
}

} // namespace
} // namespace brivane

int main(int argc, char** argv) { return brivane::run(argc, argv); }
