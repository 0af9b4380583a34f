#include "config/config.h"
#include "i18n/i18n.h"
#include "mcp/client.h"
#include "mcp/manager.h"
#include "mcp/rw_mutex.h"
#include "mcp/stdio_transport.h"
#include "mcp/tools.h"
#include "ssh/session_channel.h"
#include "util/cancellation.h"
#include "util/format.h"
#include "util/log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

namespace brivane {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using mcp::Client;

constexpr int kMaxAttempts = 3;
constexpr auto kListLimit = std::chrono::seconds(10);
constexpr auto kCallLimit = std::chrono::seconds(30);
constexpr std::int64_t kDefaultRefreshSeconds = 300;
// A server that keeps handing out cursors must not keep a refresh busy for ever.
constexpr int kMaxListPages = 100;

std::chrono::seconds attemptLimit(int attempt) {
  return std::chrono::seconds(15 + 5 * (attempt - 1));
}
std::chrono::seconds retryWait(int attempt) {
  return std::chrono::seconds(2 * attempt);
}

class StdioManager final : public MCPManager {
public:
  ~StdioManager() override {
    if (!stopped_) Stop();
  }

  Status Start() override;
  void Stop() override;
  void RefreshTools() override;
  std::vector<Tool> GetTools() const override;
  Result<std::string> CallToolWithOptions(const std::string& toolName, const json& arguments,
                                          SessionChannel* channel, bool interactive) override;

private:
  using Session = std::pair<std::string, std::shared_ptr<Client>>;

  Status initializeConnections();
  Status connectToServer(const MCPServer& server);
  Status connectWithRetry(const mcp::StdioLaunch& launch, const MCPServer& server);
  Status refreshTools();
  Result<std::vector<Tool>> getToolsFromServer(const std::string& serverName, Client& session);
  void startRefreshLoop();
  std::shared_ptr<Client> findClient(const std::string& name) const;

  // Sessions in the order they connected; a name occurs at most once.
  std::vector<Session> clients;
  std::vector<Tool> tools;
  mutable mcp::WriterPreferringMutex mutex;
  CancellationToken ctx;

  // The refresh task's wake-ups: a pending manual request (room for one) and the end.
  std::mutex loopMu_;
  std::condition_variable loopCv_;
  bool refreshPending_ = false;
  bool loopStopping_ = false;
  std::thread refreshThread_;

  // Remote tool calls under way; Stop lets them end before it closes sessions.
  std::mutex callsMu_;
  std::condition_variable callsCv_;
  int callsInFlight_ = 0;

  std::atomic<bool> stopped_{false};
};

Status StdioManager::Start() {
  if (!GlobalConfig.MCP.Enabled) {
    LogLine("MCP功能未启用");
    return {};
  }
  LogLine("启动MCP管理器...");
  if (Status st = initializeConnections(); !st) {
    return Error{Sprintf("初始化MCP连接失败: %v", st.error())};
  }
  if (!refreshThread_.joinable() && !stopped_) {
    refreshThread_ = std::thread([this] { startRefreshLoop(); });
  }
  std::size_t connected;
  {
    std::shared_lock lock(mutex);
    connected = clients.size();
  }
  Logf("MCP管理器启动成功，已连接 %d 个服务器", connected);
  return {};
}

Status StdioManager::initializeConnections() {
  for (const MCPServer& server : GlobalConfig.MCP.Servers) {
    if (!server.Enabled) continue;
    if (Status st = connectToServer(server); !st) {
      Logf("连接到MCP服务器 %s 失败: %v", server.Name, st.error());
    }
  }
  return refreshTools();
}

Status StdioManager::connectToServer(const MCPServer& server) {
  Logf("连接到MCP服务器: %s (传输方式: %s)", server.Name, server.Transport);
  auto wrap = [](const Error& e) { return Error{Sprintf("创建传输失败: %v", e)}; };
  const std::string& t = server.Transport;
  if (t == "sse") return wrap(mcp::createSSETransport());
  if (t == "http" || t == "streamable") return wrap(mcp::createHTTPTransport());
  if (t != "stdio") return Error{Sprintf("不支持的传输方式: %s", t)};
  auto launch = mcp::createStdioTransport(server);
  if (!launch) return wrap(launch.error());
  return connectWithRetry(*launch, server);
}

Status StdioManager::connectWithRetry(const mcp::StdioLaunch& launch, const MCPServer& server) {
  for (int attempt = 1; attempt <= kMaxAttempts; attempt++) {
    auto limit = attemptLimit(attempt);
    Logf("正在连接到MCP服务器 %s (尝试 %d/%d，超时 %.0f秒)...", server.Name, attempt, kMaxAttempts,
         static_cast<double>(limit.count()));
    bool timedOut = false;
    auto session = Client::Connect(launch, server.Name, ctx.WithTimeout(limit), &timedOut);
    if (session) {
      std::shared_ptr<Client> replaced;
      {
        std::unique_lock lock(mutex);
        auto it = std::find_if(clients.begin(), clients.end(),
                               [&](const Session& s) { return s.first == server.Name; });
        if (it != clients.end()) {
          replaced = std::move(it->second);
          it->second = std::shared_ptr<Client>(std::move(*session));
        } else {
          clients.emplace_back(server.Name, std::shared_ptr<Client>(std::move(*session)));
        }
      }
      // Two entries of one name: the later session takes the name and the
      // earlier one is closed, so its process does not outlive its last use.
      if (replaced) (void)replaced->Close();
      Logf("成功连接到MCP服务器: %s", server.Name);
      return {};
    }
    if (timedOut) {
      Logf("MCP服务器 %s 连接超时 (尝试 %d/%d)", server.Name, attempt, kMaxAttempts);
      if (attempt == 1 && !server.Command.empty() && server.Command.front() == "npx") {
        LogLine("npx命令可能需要下载包，正在重试...");
      }
    } else {
      Logf("MCP服务器 %s 连接失败: %v (尝试 %d/%d)", server.Name, session.error(), attempt,
           kMaxAttempts);
    }
    if (attempt < kMaxAttempts) {
      auto wait = retryWait(attempt);
      Logf("等待 %.0f 秒后重试...", static_cast<double>(wait.count()));
      std::this_thread::sleep_for(wait);
    }
  }
  return Error{Sprintf("MCP服务器 %s 连接失败，已重试 %d 次。建议检查: 1) 命令是否正确 2) 网络连接 "
                       "3) 包是否已安装",
                       server.Name, kMaxAttempts)};
}

Status StdioManager::refreshTools() {
  std::unique_lock lock(mutex);
  // A refresh that only got the lock after Stop has nothing left to list.
  if (stopped_) return {};
  std::vector<Tool> list;
  for (auto& [name, session] : clients) {
    auto listed = getToolsFromServer(name, *session);
    if (!listed) {
      Logf("从服务器 %s 获取工具失败: %v", name, listed.error());
      continue;
    }
    list.insert(list.end(), std::make_move_iterator(listed->begin()),
                std::make_move_iterator(listed->end()));
  }
  tools = std::move(list);
  Logf("刷新工具列表完成，共 %d 个工具", tools.size());
  return {};
}

Result<std::vector<Tool>> StdioManager::getToolsFromServer(const std::string& serverName,
                                                           Client& session) {
  CancellationToken limit = ctx.WithTimeout(kListLimit);
  std::vector<Tool> out;
  std::set<std::string> seenCursors;
  std::string cursor;
  // Every page within the one time limit: a server that pages its listing
  // would otherwise lose all tools past its first page.
  for (int page = 0; page < kMaxListPages; page++) {
    auto listed = session.ListTools(cursor, limit);
    if (!listed) return listed.error();
    auto found = mcp::ToolsFromListing(serverName, listed->tools);
    out.insert(out.end(), std::make_move_iterator(found.begin()),
               std::make_move_iterator(found.end()));
    if (listed->nextCursor.empty() || !seenCursors.insert(listed->nextCursor).second) break;
    cursor = listed->nextCursor;
  }
  return out;
}

void StdioManager::startRefreshLoop() {
  std::int64_t seconds = GlobalConfig.MCP.RefreshInterval > 0 ? GlobalConfig.MCP.RefreshInterval
                                                              : kDefaultRefreshSeconds;
  const Clock::duration period = std::chrono::seconds(seconds);
  Clock::time_point nextTick = Clock::now() + period;
  std::unique_lock lock(loopMu_);
  while (true) {
    loopCv_.wait_until(lock, nextTick, [&] { return refreshPending_ || loopStopping_; });
    if (loopStopping_) return;
    bool manual = refreshPending_;
    refreshPending_ = false;
    if (!manual && Clock::now() < nextTick) continue; // spurious
    lock.unlock();
    Status st = refreshTools();
    if (!st) Logf(manual ? "手动刷新工具列表失败: %v" : "定期刷新工具列表失败: %v", st.error());
    lock.lock();
    if (!manual) {
      nextTick += period;
      // Ticks missed by a long refresh are not queued up: at most one waits.
      auto now = Clock::now();
      if (nextTick <= now) nextTick += ((now - nextTick) / period) * period;
    }
  }
}

void StdioManager::RefreshTools() {
  std::lock_guard lock(loopMu_);
  refreshPending_ = true;
  loopCv_.notify_all();
}

void StdioManager::Stop() {
  LogLine("停止MCP管理器...");
  ctx.Cancel();
  {
    std::lock_guard lock(loopMu_);
    loopStopping_ = true;
    loopCv_.notify_all();
  }
  std::vector<Session> closing;
  {
    std::unique_lock lock(mutex);
    stopped_ = true;
    closing.swap(clients);
    clients.clear();
    tools.clear();
  }
  // Running calls end at once with the cancellation; they are let go before
  // the sessions close, so they report the cancellation and not a lost
  // connection.
  {
    std::unique_lock calls(callsMu_);
    callsCv_.wait(calls, [&] { return callsInFlight_ == 0; });
  }
  // All at once: a server that ignores the end of its input costs each close
  // up to 10 s, and these must not add up.
  std::vector<Status> results(closing.size());
  {
    std::vector<std::jthread> closers;
    for (std::size_t i = 0; i < closing.size(); i++) {
      closers.emplace_back([&, i] { results[i] = closing[i].second->Close(); });
    }
  }
  for (std::size_t i = 0; i < closing.size(); i++) {
    if (!results[i]) Logf("关闭MCP客户端 %s 失败: %v", closing[i].first, results[i].error());
  }
  if (refreshThread_.joinable() && refreshThread_.get_id() != std::this_thread::get_id()) {
    refreshThread_.join();
  }
}

std::vector<Tool> StdioManager::GetTools() const {
  std::shared_lock lock(mutex);
  return std::vector<Tool>(tools.begin(), tools.end());
}

std::shared_ptr<Client> StdioManager::findClient(const std::string& name) const {
  for (const auto& [n, session] : clients) {
    if (n == name) return session;
  }
  return nullptr;
}

Result<std::string> StdioManager::CallToolWithOptions(const std::string& toolName,
                                                      const json& arguments,
                                                      SessionChannel* channel, bool interactive) {
  // The manager's lock covers the lookup only. Held across the terminal writes
  // it would let one user whose SSH client stops reading (a blocked Write)
  // stall the refresh, then, as a waiting writer, every session's GetTools, and
  // the stop at shutdown. The session is shared, so it stays valid without it.
  std::shared_ptr<Client> session;
  {
    std::shared_lock lock(mutex);
    auto tool =
        std::find_if(tools.begin(), tools.end(), [&](const Tool& t) { return t.Name == toolName; });
    if (tool == tools.end()) return Error{Sprintf("工具 %s 不存在", toolName)};
    session = findClient(tool->ServerName);
    if (!session) return Error{Sprintf("服务器 %s 未连接", tool->ServerName)};
  }

  const bool shown = channel != nullptr && interactive;
  auto show = [&](const std::string& text) {
    if (shown) (void)channel->Write(text);
  };

  show(Sprintf("\r\n🔧 %s %s...\r\n", T("mcp.calling_tool"), toolName));
  Result<mcp::CallToolResult> result = [&] {
    {
      std::lock_guard calls(callsMu_);
      callsInFlight_++;
    }
    auto r = session->CallTool(toolName, arguments, ctx.WithTimeout(kCallLimit));
    std::lock_guard calls(callsMu_);
    if (--callsInFlight_ == 0) callsCv_.notify_all();
    return r;
  }();
  if (!result) {
    show(Sprintf("❌ %s: %v\r\n", T("mcp.tool_error"), result.error()));
    return Error{Sprintf("调用工具失败: %v", result.error())};
  }
  if (result->isError) {
    Logf("MCP工具执行错误: IsError=%v", result->isError);
    Logf("MCP工具错误内容数量: %d", result->content.size());
    for (std::size_t i = 0; i < result->content.size(); i++) {
      const mcp::Content& item = result->content[i];
      if (item.kind == mcp::Content::Kind::Text) {
        Logf("错误内容[%d]: %s", i, item.text);
      } else if (item.kind == mcp::Content::Kind::Image) {
        Logf("错误内容[%d]: 图片数据", i);
      } else {
        Logf("错误内容[%d]: 未知类型 %T", i, FmtArg::Struct(mcp::ContentTypeName(item), {}));
      }
    }
    show(Sprintf("❌ %s\r\n", T("mcp.tool_execution_error")));
    return Error{"工具执行失败"};
  }
  std::string text = mcp::ToolResultText(*result);
  show(Sprintf("✅ %s %s\r\n", T("mcp.tool_success"), toolName));
  if (!text.empty()) show(mcp::TerminalText(text));
  show("\r\n");
  return text;
}

} // namespace

std::shared_ptr<MCPManager> NewMCPManager() {
  return std::make_shared<StdioManager>();
}

} // namespace brivane
