#pragma once
// The load generator's side of SSH: logins on the libssh client API and an
// interactive terminal session that can be read without blocking.
#include <libssh/libssh.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brivane::bench {

using Clock = std::chrono::steady_clock;

long long WallMicros();

struct Target {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string user;
  ssh_key key = nullptr;    // the client's private key, one per thread
  long timeoutSeconds = 60; // for every blocking step: connect, each reply
};

// One authenticated connection with one session channel.
class Connection {
public:
  // Connect, key exchange, public-key authentication, open a session channel.
  static std::unique_ptr<Connection> Login(const Target& target, std::string* error);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ssh_session Session() const { return session_; }
  ssh_channel Channel() const { return channel_; }

private:
  Connection() = default;
  ssh_session session_ = nullptr;
  ssh_channel channel_ = nullptr;
};

// Finds "@<digits>;" markers (the chat service's send times) in a byte stream
// that may split them anywhere.
class MarkerScanner {
public:
  // Calls found(sendMicros) for every marker completed by these bytes.
  void Feed(std::string_view bytes, const std::function<void(long long)>& found);
  int Count() const { return count_; }

private:
  bool inMarker_ = false;
  long long value_ = 0;
  int digits_ = 0;
  int count_ = 0;
};

// Drops ANSI escape sequences so prompts can be matched as the user reads them.
class EscapeStripper {
public:
  void Feed(std::string_view bytes, std::string& out);

private:
  enum class State { Text, Escape, Csi } state_ = State::Text;
};

// An interactive session: pty-req + shell, output collected as plain text.
class Terminal {
public:
  static std::unique_ptr<Terminal> Open(const Target& target, std::string* error);

  int Fd() const;
  // Reads whatever has arrived, without blocking. False once the channel has
  // ended or failed (then Error() says why).
  bool Pump();
  // Pumps until pred() holds or the deadline passes; false on timeout or end.
  bool WaitUntil(const std::function<bool()>& pred, Clock::time_point deadline);
  bool WaitForText(std::string_view needle, Clock::time_point deadline) {
    return WaitUntil([&] { return text.find(needle) != std::string::npos; }, deadline);
  }
  bool Send(std::string_view bytes);
  const std::string& Error() const { return error_; }

  std::string text; // escape-free output since the caller last cleared it
  MarkerScanner markers;
  std::vector<int> latenciesMicros; // per marker: arrival minus send time
  bool recordLatency = false;

private:
  std::unique_ptr<Connection> conn_;
  EscapeStripper stripper_;
  std::string error_;
};

} // namespace brivane::bench
