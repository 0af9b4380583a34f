#include "mcp/manager.h"
#include "util/log.h"

#include <mutex>

namespace brivane {
namespace {

// The once-guard: held for the whole creation and start, so a second caller
// waits for the first; re-armed by StopGlobalManager.
std::mutex globalManagerOnce;
bool globalManagerCreated = false;

// Read by session threads while the main thread sets or clears it.
std::mutex globalManagerMu;
std::shared_ptr<MCPManager> globalManager;

std::shared_ptr<MCPManager> loadGlobal() {
  std::lock_guard lock(globalManagerMu);
  return globalManager;
}

void storeGlobal(std::shared_ptr<MCPManager> m) {
  std::lock_guard lock(globalManagerMu);
  globalManager = std::move(m);
}

} // namespace

Status InitGlobalManager() {
  std::lock_guard once(globalManagerOnce);
  if (globalManagerCreated) return {};
  globalManagerCreated = true;
  auto manager = NewMCPManager();
  // Stored before the start, so sessions asking meanwhile get it (still empty).
  storeGlobal(manager);
  Status st = manager->Start();
  if (!st) Logf("初始化MCP管理器失败: %v", st.error());
  return st;
}

std::shared_ptr<MCPManager> GetGlobalManager() {
  if (auto m = loadGlobal()) return m;
  if (Status st = InitGlobalManager(); !st) {
    Logf("获取MCP管理器失败: %v", st.error());
    return nullptr;
  }
  return loadGlobal();
}

void StopGlobalManager() {
  std::lock_guard once(globalManagerOnce);
  auto manager = loadGlobal();
  if (!manager) return;
  manager->Stop();
  storeGlobal(nullptr);
  globalManagerCreated = false;
}

} // namespace brivane
