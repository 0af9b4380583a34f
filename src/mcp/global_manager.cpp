#include "mcp/manager.h"

#include <mutex>

namespace brivane {
namespace {

std::mutex globalMu;
std::shared_ptr<MCPManager> globalManager;

} // namespace

std::shared_ptr<MCPManager> GetGlobalManager() {
  std::lock_guard lock(globalMu);
  return globalManager;
}

Status InitGlobalManager() {
  return {};
}

void StopGlobalManager() {
  std::lock_guard lock(globalMu);
  globalManager.reset();
}

} // namespace brivane
