#pragma once

#include "ssh/session_channel.h"
#include "util/error.h"

#include <functional>
#include <memory>
#include <string>

namespace brivane {

// Runs one accepted session channel (HandleSession). Called on a thread of its
// own; the channel is closed after it returns.
using SessionHandler = std::function<void(SessionChannel& channel, ChannelRequests& requests,
                                          const std::string& userName)>;

// The SSH server: built once by the process entry, run on a background thread.
class Server {
public:
  virtual ~Server() = default;
  // Opens the listener and accepts connections for ever; returns only when the
  // listener cannot be opened ("监听端口失败 %s: %v") or Stop was called.
  virtual Status Start() = 0;
  // Ends Start and every connection, and joins their threads (tests, shutdown).
  virtual void Stop() = 0;
};

// The code that runs each session channel. The process entry sets it to
// HandleSession before NewServer (the session folder builds on this one, so the
// server cannot name it); tests install their own. Without one a channel is
// closed at once.
void SetSessionHandler(SessionHandler handler);

// Loads or makes the host key, loads the authorised keys, chooses and logs the
// authentication mode. Fails with "生成主机密钥失败: %v".
Result<std::unique_ptr<Server>> NewServer();

} // namespace brivane
