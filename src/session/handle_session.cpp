#include "session/handle_session.h"

#include "ui/banner.h"
#include "util/log.h"
#include "util/queue.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace brivane {
namespace {

// Written by the request thread, read by the session thread only after it took
// a value from sessionReady, which orders the writes before the reads.
struct RequestState {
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

void serveRequests(ChannelRequests& requests, RequestState& state) {
  while (auto req = requests.Next()) {
    if (req->Type == "pty-req") {
      state.ptyRequested = true;
      req->Reply(true);
    } else if (req->Type == "shell") {
      req->Reply(true);
      if (!state.execRequested) state.sessionReady.TrySend(false);
    } else if (req->Type == "exec") {
      std::string command = execCommandOf(req->Payload);
      if (!command.empty()) {
        state.execCommand = command;
        state.execRequested = true;
        Logf("接收到执行命令: %s", command);
      }
      req->Reply(true);
      state.sessionReady.TrySend(true);
    } else {
      req->Reply(false);
    }
  }
  // The channel is gone: a session still waiting for its first shell or exec
  // request ends instead of waiting for ever.
  state.sessionReady.Close();
}

void writeBanner(SessionChannel& channel) {
  std::string banner = GenerateBanner();
  std::string out;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = banner.find('\n', start);
    out.append(banner, start, nl == std::string::npos ? std::string::npos : nl - start);
    out += "\r\n";
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  (void)channel.Write(out);
}

} // namespace

void HandleSession(SessionChannel& channel, ChannelRequests& requests,
                   const std::string& userName) {
  (void)userName;
  auto state = std::make_shared<RequestState>();
  std::thread requestThread([&requests, state] { serveRequests(requests, *state); });
  std::optional<bool> ready = state->sessionReady.Receive();
  if (ready) writeBanner(channel);
  // Closing ends the request stream, and with it the request thread.
  (void)channel.Close();
  requestThread.join();
}

} // namespace brivane
