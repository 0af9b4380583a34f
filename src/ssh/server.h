#pragma once

#include "util/error.h"

#include <memory>

namespace brivane {

// The SSH server: built once by the process entry, run on a background thread.
class Server {
public:
  virtual ~Server() = default;
  // Opens the listener and accepts connections for ever; returns only when the
  // listener cannot be opened ("监听端口失败 %s: %v").
  virtual Status Start() = 0;
};

// Loads or makes the host key, loads the authorised keys, chooses and logs the
// authentication mode. Fails with "生成主机密钥失败: %v".
Result<std::unique_ptr<Server>> NewServer();

} // namespace brivane
