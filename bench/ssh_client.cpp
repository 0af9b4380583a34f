/*
 * Drives libssh as a benchmark client. Connection::Login connects, authenticates with a key and
 * opens a session channel, and its destructor tears both down. Terminal::Open adds a pty and a
 * shell on top. Pump drains every readable byte, feeding each buffer to EscapeStripper, which
 * appends plain text to `text`, and to MarkerScanner, which counts "@<micros>;" markers and gives
 * each one's send time. Their latency is taken against WallMicros at receipt. WaitUntil and Send
 * build on Pump and the channel, and a read or write error sticks in error_, so later Pump calls
 * return false at once.
 */
#include "ssh_client.h"

#include <cstdlib>
#include <poll.h>

namespace brivane::bench {

// System clock, not steady: the markers carry wall-clock time since the epoch, so both ends must
// use the same clock.
long long WallMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::unique_ptr<Connection> Connection::Login(const Target& target, std::string* error) {
  std::unique_ptr<Connection> c(new Connection);
  c->session_ = ssh_new();
  if (c->session_ == nullptr) {
    *error = "ssh_new failed";
    return nullptr;
  }
  // Returning nullptr drops c, whose destructor disconnects and frees the session.
  auto fail = [&](const char* step) {
    *error = std::string(step) + ": " + ssh_get_error(c->session_);
    return nullptr;
  };
  int port = target.port;
  long timeout = target.timeoutSeconds;
  int no = 0, yes = 1;
  ssh_options_set(c->session_, SSH_OPTIONS_HOST, target.host.c_str());
  ssh_options_set(c->session_, SSH_OPTIONS_PORT, &port);
  ssh_options_set(c->session_, SSH_OPTIONS_USER, target.user.c_str());
  ssh_options_set(c->session_, SSH_OPTIONS_TIMEOUT, &timeout);
  // The same client for every server: no ~/.ssh/config, no host-key file.
  ssh_options_set(c->session_, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(c->session_, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(c->session_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(c->session_, SSH_OPTIONS_NODELAY, &yes);
  if (const char* v = std::getenv("BENCH_SSH_VERBOSITY")) {
    int level = std::atoi(v);
    ssh_options_set(c->session_, SSH_OPTIONS_LOG_VERBOSITY, &level);
  }
  if (ssh_connect(c->session_) != SSH_OK) return fail("connect");
  if (ssh_userauth_publickey(c->session_, nullptr, target.key) != SSH_AUTH_SUCCESS) {
    return fail("public-key authentication");
  }
  c->channel_ = ssh_channel_new(c->session_);
  if (c->channel_ == nullptr) return fail("new channel");
  if (ssh_channel_open_session(c->channel_) != SSH_OK) {
    // A server that confirms the channel and closes it in the same breath (a
    // session with nothing to do) leaves libssh with an error but no message and
    // a live connection: the channel was opened.
    const char* why = ssh_get_error(c->session_);
    if ((why == nullptr || *why == '\0') && ssh_is_connected(c->session_)) return c;
    return fail("open session channel");
  }
  return c;
}

Connection::~Connection() {
  if (channel_ != nullptr) {
    if (ssh_channel_is_open(channel_)) ssh_channel_close(channel_);
    ssh_channel_free(channel_);
  }
  if (session_ != nullptr) {
    ssh_disconnect(session_);
    ssh_free(session_);
  }
}

// State lives in members, so a marker split across two reads still counts. A marker needs at least
// 10 digits and a closing ';': "@1700000000000000;" counts, but "@12;" does not. A 19th digit ends
// the marker uncounted, which keeps value_ within long long.
void MarkerScanner::Feed(std::string_view bytes, const std::function<void(long long)>& found) {
  for (char ch : bytes) {
    if (ch == '@') {
      inMarker_ = true;
      value_ = 0;
      digits_ = 0;
    } else if (inMarker_ && ch >= '0' && ch <= '9' && digits_ < 18) {
      value_ = value_ * 10 + (ch - '0');
      digits_++;
    } else {
      if (inMarker_ && ch == ';' && digits_ >= 10) {
        count_++;
        found(value_);
      }
      inMarker_ = false;
    }
  }
}

// ESC is dropped together with the byte after it. After "ESC [", bytes are dropped through the
// first final byte in 0x40-0x7e, so "\033[0m" vanishes. State carries across calls.
void EscapeStripper::Feed(std::string_view bytes, std::string& out) {
  for (char ch : bytes) {
    switch (state_) {
    case State::Text:
      if (ch == '\033')
        state_ = State::Escape;
      else
        out += ch;
      break;
    case State::Escape:
      state_ = ch == '[' ? State::Csi : State::Text;
      break;
    case State::Csi:
      if (ch >= 0x40 && ch <= 0x7e) state_ = State::Text;
      break;
    }
  }
}

std::unique_ptr<Terminal> Terminal::Open(const Target& target, std::string* error) {
  auto conn = Connection::Login(target, error);
  if (!conn) return nullptr;
  // On either failure conn is destroyed here, which closes the connection.
  if (ssh_channel_request_pty(conn->Channel()) != SSH_OK) {
    *error = std::string("pty-req: ") + ssh_get_error(conn->Session());
    return nullptr;
  }
  if (ssh_channel_request_shell(conn->Channel()) != SSH_OK) {
    *error = std::string("shell: ") + ssh_get_error(conn->Session());
    return nullptr;
  }
  std::unique_ptr<Terminal> t(new Terminal);
  t->conn_ = std::move(conn);
  return t;
}

int Terminal::Fd() const {
  return ssh_get_fd(conn_->Session());
}

bool Terminal::Pump() {
  // A sticky error: once reading failed, no further read is tried.
  if (!error_.empty()) return false;
  char buf[16384];
  for (;;) {
    int n = ssh_channel_read_nonblocking(conn_->Channel(), buf, sizeof buf, 0);
    // Reading stops only when nothing is left, so one call empties whatever libssh has buffered.
    if (n == 0) return true;
    if (n < 0) {
      error_ = n == SSH_EOF ? "channel closed by the server"
                            : std::string("read: ") + ssh_get_error(conn_->Session());
      return false;
    }
    // Taken once per buffer: all markers in one read share a receipt time.
    long long now = WallMicros();
    std::string_view bytes(buf, static_cast<size_t>(n));
    stripper_.Feed(bytes, text);
    markers.Feed(bytes, [&](long long sent) {
      if (recordLatency) latenciesMicros.push_back(static_cast<int>(now - sent));
    });
  }
}

bool Terminal::WaitUntil(const std::function<bool()>& pred, Clock::time_point deadline) {
  for (;;) {
    // On a failed read the predicate still decides, so text that arrived before the close counts.
    if (!Pump()) return pred();
    if (pred()) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    // Waits at most 50 ms between pumps, since bytes libssh already holds raise no poll event.
    pollfd p{Fd(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
  }
}

bool Terminal::Send(std::string_view bytes) {
  int n = ssh_channel_write(conn_->Channel(), bytes.data(), static_cast<uint32_t>(bytes.size()));
  // A short write counts as failure, and error_ makes later Pump calls fail too.
  if (n != static_cast<int>(bytes.size())) {
    error_ = std::string("write: ") + ssh_get_error(conn_->Session());
    return false;
  }
  return true;
}

} // namespace brivane::bench
