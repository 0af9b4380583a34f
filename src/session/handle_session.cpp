#include "session/handle_session.h"

#include "session/assistant_adapter.h"
#include "session/interactive_session.h"
#include "session/oneshot.h"
#include "util/log.h"
#include "util/queue.h"

#include <cstdint>
#include <memory>
#include <mutex>

namespace brivane {
namespace {

// Written as requests arrive, read by the session thread after it took a
// value from sessionReady. The lock also covers requests that arrive after the
// choice, which are answered but must not change what the session reads.
struct RequestState {
  std::mutex mu;
  bool execRequested = false;
  bool ptyRequested = false;
  std::string execCommand;
  Queue<bool> sessionReady{1};
};

// An exec payload is a string: a 4-byte big-endian length and the bytes.
std::string execCommandOf(const std::string& payload) {
  if (payload.size() <= 4) return {};
  auto b = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(payload[i]));
  };
  std::uint32_t len = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
  if (len == 0 || payload.size() - 4 < len) return {};
  return payload.substr(4, len);
}

// Answers one request. It runs on the connection's I/O thread (see
// ChannelRequests::Serve), so it only records what it saw and answers.
void serveRequest(const ChannelRequest& req, RequestState& state) {
  if (req.Type == "pty-req") {
    {
      std::lock_guard lock(state.mu);
      state.ptyRequested = true;
    }
    req.Reply(true);
  } else if (req.Type == "shell") {
    req.Reply(true);
    bool exec;
    {
      std::lock_guard lock(state.mu);
      exec = state.execRequested;
    }
    if (!exec) state.sessionReady.TrySend(false);
  } else if (req.Type == "exec") {
    std::string command = execCommandOf(req.Payload);
    if (!command.empty()) {
      {
        std::lock_guard lock(state.mu);
        state.execCommand = command;
        state.execRequested = true;
      }
      Logf("接收到执行命令: %s", command);
    }
    req.Reply(true);
    state.sessionReady.TrySend(true);
  } else {
    req.Reply(false);
  }
}

} // namespace

void HandleSession(SessionChannel& channel, ChannelRequests& requests,
                   const std::string& userName) {
  auto state = std::make_shared<RequestState>();
  // The requests are answered as they arrive, without a thread of their own.
  // Once the channel is gone, a session still waiting for its first shell or
  // exec request ends instead of waiting for ever.
  requests.Serve([state](const ChannelRequest& req) { serveRequest(req, *state); },
                 [state] { state->sessionReady.Close(); });
  // The channel is closed on every way out, exceptions included.
  struct Closer {
    SessionChannel& channel;
    ~Closer() { (void)channel.Close(); }
  } closer{channel};

  std::optional<bool> ready = state->sessionReady.Receive();
  if (!ready) return; // the requests ended before any shell or exec

  bool pty;
  std::string command;
  {
    std::lock_guard lock(state->mu);
    pty = state->ptyRequested;
    command = state->execCommand;
  }
  if (*ready && !command.empty()) {
    handleExecCommand(channel, userName, command, NewSessionAssistant);
    return;
  }
  if (!pty) {
    LogLine("检测到非PTY连接，尝试读取stdin输入");
    std::string piped = tryReadStdinInput(channel);
    if (!piped.empty()) {
      Logf("读取到stdin内容，长度: %d", piped.size());
      handleStdinCommand(channel, userName, piped, NewSessionAssistant);
      return;
    }
  }
  runInteractiveSession(channel, userName, NewSessionAssistant);
}

} // namespace brivane
