#include "ssh/connection.h"

#include "ssh/libssh_private.h"
#include "util/handles.h"
#include "util/log.h"
#include "util/short_thread.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <vector>

namespace brivane {
namespace {

using Clock = std::chrono::steady_clock;

// Largest piece handed to libssh at once. libssh writes to a blocking socket
// once poll reports it writable; small pieces keep such a send short.
constexpr std::size_t kWriteChunk = 16 * 1024;
// How long the I/O thread sleeps at most when nothing happens.
constexpr int kIdlePollMs = 5000;
// How long a connection has nothing to do before it counts as idle.
constexpr int kQuietMs = 1000;

// Replies and wake-ups posted to the I/O thread by session threads. Outlives the
// connection when a session keeps a request object around.
class Mailbox {
public:
  struct Reply {
    std::uint64_t channelId;
    bool ok;
  };

  Mailbox() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  int fd() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }

  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd_.get(), &one, sizeof one);
  }
  void drainWake() {
    std::uint64_t v;
    [[maybe_unused]] auto n = ::read(fd_.get(), &v, sizeof v);
  }
  void post(Reply r) {
    {
      std::lock_guard lock(mu_);
      replies_.push_back(r);
    }
    wake();
  }
  std::deque<Reply> take() {
    std::lock_guard lock(mu_);
    return std::exchange(replies_, {});
  }

private:
  UniqueFd fd_;
  std::mutex mu_;
  std::deque<Reply> replies_;
};

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
std::string sshString(std::string_view s) {
  return be32(static_cast<std::uint32_t>(s.size())) + std::string(s);
}
std::string str(const char* s) {
  return s ? s : "";
}

// The accessors for pty fields are deprecated in favour of per-channel
// callbacks, which would answer the request before the session could.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// The wire payload of a channel request, rebuilt from libssh's parsed message
// (libssh keeps no copy of the raw bytes).
ChannelRequest describeRequest(ssh_message msg) {
  ChannelRequest r;
  switch (ssh_message_subtype(msg)) {
  case SSH_CHANNEL_REQUEST_PTY:
    r.Type = "pty-req";
    r.Payload = sshString(str(ssh_message_channel_request_pty_term(msg))) +
                be32(ssh_message_channel_request_pty_width(msg)) +
                be32(ssh_message_channel_request_pty_height(msg)) +
                be32(ssh_message_channel_request_pty_pxwidth(msg)) +
                be32(ssh_message_channel_request_pty_pxheight(msg)) + sshString("");
    break;
  case SSH_CHANNEL_REQUEST_SHELL:
    r.Type = "shell";
    break;
  case SSH_CHANNEL_REQUEST_EXEC:
    r.Type = "exec";
    r.Payload = sshString(str(ssh_message_channel_request_command(msg)));
    break;
  case SSH_CHANNEL_REQUEST_ENV:
    r.Type = "env";
    r.Payload = sshString(str(ssh_message_channel_request_env_name(msg))) +
                sshString(str(ssh_message_channel_request_env_value(msg)));
    break;
  case SSH_CHANNEL_REQUEST_SUBSYSTEM:
    r.Type = "subsystem";
    r.Payload = sshString(str(ssh_message_channel_request_subsystem(msg)));
    break;
  case SSH_CHANNEL_REQUEST_WINDOW_CHANGE:
    r.Type = "window-change";
    r.Payload = be32(ssh_message_channel_request_pty_width(msg)) +
                be32(ssh_message_channel_request_pty_height(msg)) +
                be32(ssh_message_channel_request_pty_pxwidth(msg)) +
                be32(ssh_message_channel_request_pty_pxheight(msg));
    break;
  case SSH_CHANNEL_REQUEST_X11:
    r.Type = "x11-req";
    break;
  default:
    // libssh does not keep the name of a request type it does not know.
    r.Type = "unknown";
    break;
  }
  int want = brivane_channel_request_want_reply(msg);
  r.WantReply = want != 0; // unknown: answer, libssh drops unwanted replies itself
  return r;
}

#pragma GCC diagnostic pop

// The SSH wire blob of a public key (libssh 0.10 exports it only as base64).
std::optional<std::string> keyBlob(ssh_key key) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || !b64) return std::nullopt;
  std::string text = b64;
  ssh_string_free_char(b64);
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else if (c == '=')
      break;
    else
      return std::nullopt;
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

std::string lastError(ssh_session session, std::string_view fallback) {
  const char* e = ssh_get_error(session);
  if (e && *e) return e;
  return std::string(fallback);
}

class Connection {
public:
  Connection(ssh_session session, std::string peer, const ConnectionSettings& settings)
      : session_(session), peer_(std::move(peer)), settings_(settings),
        mailbox_(std::make_shared<Mailbox>()), graceDeadline_(Clock::now() + settings.loginGrace) {}

  void run(const std::function<void()>& beforeClose);

private:
  struct Entry {
    std::uint64_t id = 0;
    ssh_channel channel = nullptr; // null once freed
    ssh_channel_callbacks_struct callbacks{};
    std::shared_ptr<SshChannel> chan;
    std::deque<SshChannel::OutItem> staged;
    std::size_t offset = 0; // sent bytes of staged.front()
    std::optional<Clock::time_point> closeBy;
    bool leftover = false;     // libssh holds input the session had no room for
    bool redelivering = false; // pulling that input: the data callback takes nothing
    bool remoteEof = false, eofDelivered = false;
    bool peerClosed = false, closeSent = false;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
    Connection* owner = nullptr;
  };

  bool handshake();
  void serve();
  void teardown();
  void flushAndDisconnect(const char* message);

  void installCallbacks();
  void countFailure();
  int onPassword(const char* user, const char* password);
  int onPubkey(const char* user, ssh_key key, char state);
  int onNone(const char* user);
  int onMessage(ssh_message msg);
  void openSession(ssh_message msg);
  int onChannelRequest(ssh_message msg);

  Entry* find(ssh_channel ch);
  Entry* findId(std::uint64_t id);
  void serviceChannels();
  void pumpInput(Entry& e);
  void pumpOutput(Entry& e);
  void closeChannel(Entry& e);
  void freeChannel(Entry& e);
  void deliverReplies();
  std::optional<Clock::time_point> nextDeadline() const;

  static int dataCb(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* u);
  static void eofCb(ssh_session, ssh_channel, void* u);
  static void closeCb(ssh_session, ssh_channel, void* u);

  ssh_session session_;
  std::string peer_;
  const ConnectionSettings& settings_;
  std::shared_ptr<Mailbox> mailbox_;
  Clock::time_point graceDeadline_;
  ssh_event event_ = nullptr;

  ssh_server_callbacks_struct serverCb_{};
  ssh_callbacks_struct commonCb_{};

  int failures_ = 0;
  bool noneSeen_ = false;
  bool authenticated_ = false;
  std::string user_;
  std::vector<std::pair<std::string, bool>> checkedKeys_; // blob -> allowed, logged once
  std::vector<std::unique_ptr<Entry>> entries_;
  std::uint64_t nextId_ = 1;
};

void Connection::installCallbacks() {
  serverCb_.userdata = this;
  if (settings_.mode == AuthMode::None) {
    serverCb_.auth_none_function = [](ssh_session, const char* user, void* u) {
      return static_cast<Connection*>(u)->onNone(user);
    };
  }
  if (settings_.mode == AuthMode::PasswordAndKey || settings_.mode == AuthMode::PasswordOnly) {
    serverCb_.auth_password_function = [](ssh_session, const char* user, const char* pw, void* u) {
      return static_cast<Connection*>(u)->onPassword(user, pw);
    };
  }
  if (settings_.mode != AuthMode::None) {
    serverCb_.auth_pubkey_function = [](ssh_session, const char* user, ssh_key_struct* key,
                                        char state, void* u) {
      return static_cast<Connection*>(u)->onPubkey(user, key, state);
    };
  }
  ssh_callbacks_init(&serverCb_);
  ssh_set_server_callbacks(session_, &serverCb_);

  commonCb_.userdata = this;
  // With this callback installed libssh answers nothing itself: every global
  // request (keep-alives included) gets a failure when it wants a reply, and
  // the connection stays up.
  commonCb_.global_request_function = [](ssh_session, ssh_message msg, void*) {
    ssh_message_reply_default(msg);
    brivane_release_global_request(msg);
  };
  ssh_callbacks_init(&commonCb_);
  ssh_set_callbacks(session_, &commonCb_);

  ssh_set_message_callback(
      session_,
      [](ssh_session, ssh_message msg, void* u) {
        return static_cast<Connection*>(u)->onMessage(msg);
      },
      this);

  int methods = 0;
  switch (settings_.mode) {
  case AuthMode::PasswordAndKey:
    methods = SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_PUBLICKEY;
    break;
  case AuthMode::PasswordOnly:
    methods = SSH_AUTH_METHOD_PASSWORD;
    break;
  case AuthMode::KeyOnly:
    methods = SSH_AUTH_METHOD_PUBLICKEY;
    break;
  case AuthMode::None:
    methods = SSH_AUTH_METHOD_NONE;
    break;
  }
  ssh_set_auth_methods(session_, methods);
}

void Connection::countFailure() {
  failures_++;
}

int Connection::onNone(const char* user) {
  user_ = str(user);
  authenticated_ = true;
  return SSH_AUTH_SUCCESS;
}

int Connection::onPassword(const char* user, const char* password) {
  std::string u = str(user);
  Logf("密码认证尝试: user=%s", u);
  std::string_view given = password ? password : "";
  const std::string& want = settings_.password;
  // Length first, then every byte in constant time.
  if (given.size() == want.size() && CRYPTO_memcmp(given.data(), want.data(), want.size()) == 0) {
    Logf("用户 %s 密码认证成功", u);
    user_ = u;
    authenticated_ = true;
    return SSH_AUTH_SUCCESS;
  }
  Logf("用户 %s 密码认证失败", u);
  countFailure();
  return SSH_AUTH_DENIED;
}

int Connection::onPubkey(const char* user, ssh_key key, char state) {
  std::string u = str(user);
  if (settings_.mode == AuthMode::PasswordOnly || !settings_.keys) {
    // "公钥认证未启用": the client only learns that the method failed.
    countFailure();
    return SSH_AUTH_DENIED;
  }
  if (state != SSH_PUBLICKEY_STATE_NONE && state != SSH_PUBLICKEY_STATE_VALID) {
    countFailure(); // a wrong signature
    return SSH_AUTH_DENIED;
  }
  auto blob = keyBlob(key);
  if (!blob) {
    countFailure();
    return SSH_AUTH_DENIED;
  }
  PublicKey pk{str(ssh_key_type_to_char(ssh_key_type(key))), std::move(*blob)};

  // The client asks about a key first and then signs with it: check and log
  // once per key, as the user sees one attempt.
  auto it = std::find_if(checkedKeys_.begin(), checkedKeys_.end(),
                         [&](const auto& c) { return c.first == pk.blob; });
  bool allowed;
  if (it != checkedKeys_.end()) {
    allowed = it->second;
  } else {
    Logf("SSH公钥认证尝试: user=%s, key_type=%s", u, pk.type);
    allowed = settings_.keys->VerifyPublicKey(pk);
    if (allowed) {
      Logf("用户 %s SSH公钥认证成功", u);
    } else {
      Logf("用户 %s SSH公钥认证失败", u);
    }
    checkedKeys_.emplace_back(pk.blob, allowed);
  }
  if (!allowed) {
    countFailure();
    return SSH_AUTH_DENIED;
  }
  if (state == SSH_PUBLICKEY_STATE_VALID) {
    user_ = u;
    authenticated_ = true;
  }
  return SSH_AUTH_SUCCESS;
}

int Connection::onMessage(ssh_message msg) {
  switch (ssh_message_type(msg)) {
  case SSH_REQUEST_AUTH:
    // Methods without a callback of their own (keyboard-interactive, a password
    // where none is configured, "none"): refused by libssh's default reply. The
    // client's first "none" is how it learns the methods and costs nothing.
    if (ssh_message_subtype(msg) == SSH_AUTH_METHOD_NONE && !noneSeen_) {
      noneSeen_ = true;
    } else {
      countFailure();
    }
    return 1;
  case SSH_REQUEST_CHANNEL_OPEN:
    if (!authenticated_) return 1;
    if (ssh_message_subtype(msg) == SSH_CHANNEL_SESSION) {
      openSession(msg);
    } else {
      brivane_refuse_channel_open(msg);
    }
    return 0;
  case SSH_REQUEST_CHANNEL:
    return onChannelRequest(msg);
  default:
    return 1;
  }
}

void Connection::openSession(ssh_message msg) {
  ssh_channel ch = ssh_message_channel_request_open_reply_accept(msg);
  if (!ch) {
    Logf("Could not accept channel: %v", lastError(session_, "channel open failed"));
    return;
  }
  auto e = std::make_unique<Entry>();
  e->id = nextId_++;
  e->channel = ch;
  e->owner = this;
  std::weak_ptr<Mailbox> mb = mailbox_;
  e->chan = std::make_shared<SshChannel>(
      [mb] {
        if (auto m = mb.lock()) m->wake();
      },
      settings_.limits);
  e->callbacks.userdata = e.get();
  e->callbacks.channel_data_function = &Connection::dataCb;
  e->callbacks.channel_eof_function = &Connection::eofCb;
  e->callbacks.channel_close_function = &Connection::closeCb;
  ssh_callbacks_init(&e->callbacks);
  ssh_add_channel_callbacks(ch, &e->callbacks);

  e->thread = std::thread(
      [chan = e->chan, handler = settings_.handler, user = user_, finished = e->finished, mb] {
        if (handler) handler(*chan, *chan, user);
        (void)chan->Close();
        finished->store(true);
        if (auto m = mb.lock()) m->wake();
      });
  entries_.push_back(std::move(e));
}

int Connection::onChannelRequest(ssh_message msg) {
  Entry* e = find(ssh_message_channel_request_channel(msg));
  if (!e || e->closeSent || e->peerClosed) return 1;
  ChannelRequest r = describeRequest(msg);
  bool deferred = brivane_deferred_replies() != 0;
  if (deferred) {
    if (r.WantReply) {
      auto once = std::make_shared<std::atomic<bool>>(false);
      std::weak_ptr<Mailbox> mb = mailbox_;
      std::uint64_t id = e->id;
      r.reply = [mb, id, once](bool ok) {
        if (once->exchange(true)) return;
        if (auto m = mb.lock()) m->post({id, ok});
      };
    }
    if (!e->chan->PushRequest(std::move(r))) return 1;
    return 0;
  }
  // Built without libssh's internals a request can only be answered inside this
  // callback: wait for the session's answer, briefly.
  auto answer = std::make_shared<std::promise<bool>>();
  auto once = std::make_shared<std::atomic<bool>>(false);
  std::future<bool> future = answer->get_future();
  r.WantReply = true;
  r.reply = [answer, once](bool ok) {
    if (!once->exchange(true)) answer->set_value(ok);
  };
  if (!e->chan->PushRequest(std::move(r))) return 1;
  if (future.wait_for(std::chrono::seconds(10)) == std::future_status::ready && future.get()) {
    ssh_message_channel_request_reply_success(msg);
    return 0;
  }
  return 1;
}

int Connection::dataCb(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* u) {
  auto* e = static_cast<Entry*>(u);
  if (isStderr) return static_cast<int>(len);   // clients send no stderr; drop it
  if (e->redelivering || e->leftover) return 0; // keep the order: older bytes first
  std::size_t n = e->chan->OfferInput(std::string_view(static_cast<const char*>(data), len));
  if (n < len) e->leftover = true;
  return static_cast<int>(n);
}

void Connection::eofCb(ssh_session, ssh_channel, void* u) {
  static_cast<Entry*>(u)->remoteEof = true;
}

void Connection::closeCb(ssh_session, ssh_channel, void* u) {
  static_cast<Entry*>(u)->peerClosed = true;
}

Connection::Entry* Connection::find(ssh_channel ch) {
  for (auto& e : entries_) {
    if (e->channel == ch) return e.get();
  }
  return nullptr;
}

Connection::Entry* Connection::findId(std::uint64_t id) {
  for (auto& e : entries_) {
    if (e->id == id) return e.get();
  }
  return nullptr;
}

void Connection::pumpInput(Entry& e) {
  char buf[16 * 1024];
  while (e.leftover && e.channel && !e.peerClosed) {
    std::size_t room = e.chan->InboundRoom();
    if (room == 0) return;
    e.redelivering = true;
    int n = ssh_channel_read_nonblocking(e.channel, buf,
                                         static_cast<uint32_t>(std::min(room, sizeof buf)), 0);
    e.redelivering = false;
    if (n <= 0) {
      e.leftover = false;
      break;
    }
    e.chan->OfferInput(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  if (e.remoteEof && !e.leftover && !e.eofDelivered) {
    e.eofDelivered = true;
    e.chan->InputEnded();
  }
}

void Connection::pumpOutput(Entry& e) {
  if (!e.channel || e.closeSent) return;
  if (auto by = e.chan->TakeOutput(e.staged)) e.closeBy = by;
  using Kind = SshChannel::OutItem::Kind;
  while (!e.staged.empty() && !e.peerClosed) {
    auto& item = e.staged.front();
    if (item.kind == Kind::Data || item.kind == Kind::Stderr) {
      // Only into an empty libssh buffer and an open window: otherwise libssh
      // buffers without bound and blocks in send() on a stalled client.
      if (ssh_get_status(session_) & SSH_WRITE_PENDING) break;
      std::uint32_t window = ssh_channel_window_size(e.channel);
      if (window == 0) break;
      std::size_t n = std::min({item.bytes.size() - e.offset, std::size_t{window}, kWriteChunk});
      const char* p = item.bytes.data() + e.offset;
      int rc = item.kind == Kind::Data
                   ? ssh_channel_write(e.channel, p, static_cast<uint32_t>(n))
                   : ssh_channel_write_stderr(e.channel, p, static_cast<uint32_t>(n));
      if (rc == SSH_ERROR) {
        closeChannel(e);
        return;
      }
      if (rc <= 0) break;
      e.offset += static_cast<std::size_t>(rc);
      e.chan->OutputSent(static_cast<std::size_t>(rc));
      if (e.offset < item.bytes.size()) continue;
      e.offset = 0;
      e.staged.pop_front();
    } else if (item.kind == Kind::Eof) {
      ssh_channel_send_eof(e.channel);
      e.staged.pop_front();
    } else if (item.kind == Kind::ExitStatus) {
      ssh_channel_request_send_exit_status(e.channel, static_cast<int>(item.value));
      e.staged.pop_front();
    } else {
      e.staged.pop_front();
      closeChannel(e);
      return;
    }
  }
  // The client never made room for the rest: give up on it and close.
  if (e.closeBy && Clock::now() >= *e.closeBy) closeChannel(e);
}

void Connection::closeChannel(Entry& e) {
  if (!e.closeSent && e.channel) {
    e.closeSent = true;
    ssh_channel_close(e.channel);
  }
  e.staged.clear();
  e.closeBy.reset();
  e.chan->Detach();
  freeChannel(e);
}

void Connection::freeChannel(Entry& e) {
  if (!e.channel) return;
  // Callbacks point at the entry: remove them before libssh lets go of the
  // channel (it keeps it until the client's close arrives).
  ssh_remove_channel_callbacks(e.channel, &e.callbacks);
  ssh_channel_free(e.channel);
  e.channel = nullptr;
}

void Connection::deliverReplies() {
  for (const auto& r : mailbox_->take()) {
    Entry* e = findId(r.channelId);
    if (!e || !e->channel || e->closeSent || e->peerClosed) continue;
    brivane_reply_channel_request(session_, e->channel, r.ok ? 1 : 0);
  }
}

void Connection::serviceChannels() {
  deliverReplies();
  for (auto& ep : entries_) {
    Entry& e = *ep;
    if (e.channel) {
      pumpInput(e);
      pumpOutput(e);
      if (e.peerClosed && e.channel) {
        e.chan->Detach();
        closeChannel(e);
      }
    }
    if (e.finished->load() && e.thread.joinable()) e.thread.join();
  }
  std::erase_if(entries_, [](const auto& e) { return !e->channel && !e->thread.joinable(); });
}

std::optional<Clock::time_point> Connection::nextDeadline() const {
  std::optional<Clock::time_point> next;
  if (!authenticated_) next = graceDeadline_;
  for (const auto& e : entries_) {
    if (e->channel && e->closeBy && (!next || *e->closeBy < *next)) next = e->closeBy;
  }
  return next;
}

void Connection::flushAndDisconnect(const char* message) {
  if (message) ssh_session_set_disconnect_message(session_, message);
  // libssh writes only after poll said the socket is writable; without this the
  // disconnect message is lost.
  int fd = ssh_get_fd(session_);
  if (fd >= 0) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 1000) > 0) ssh_set_fd_towrite(session_);
  }
  ssh_disconnect(session_);
}

bool Connection::handshake() {
  installCallbacks();
  long timeout = static_cast<long>(settings_.loginGrace.count());
  ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout);
  if (ssh_handle_key_exchange(session_) != SSH_OK) {
    Logf("SSH handshake failed: %v", lastError(session_, "key exchange failed"));
    return false;
  }
  ssh_set_blocking(session_, 0);
  event_ = ssh_event_new();
  if (!event_ || ssh_event_add_session(event_, session_) != SSH_OK ||
      ssh_event_add_fd(
          event_, mailbox_->fd(), POLLIN,
          [](socket_t, int, void* u) {
            static_cast<Mailbox*>(u)->drainWake();
            return 0;
          },
          mailbox_.get()) != SSH_OK) {
    Logf("SSH handshake failed: %v", "cannot poll the connection");
    return false;
  }
  while (!authenticated_) {
    if (failures_ >= settings_.maxAuthTries) {
      flushAndDisconnect("too many authentication failures");
      Logf("SSH handshake failed: %v", "too many authentication failures");
      return false;
    }
    auto now = Clock::now();
    if (now >= graceDeadline_) {
      flushAndDisconnect("login grace time exceeded");
      Logf("SSH handshake failed: %v", "login grace time exceeded");
      return false;
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(graceDeadline_ - now).count();
    int rc = ssh_event_dopoll(event_, static_cast<int>(std::min<long long>(ms + 1, kIdlePollMs)));
    mailbox_->take(); // nothing can be posted before a channel exists
    if (rc == SSH_ERROR || (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR))) {
      Logf("SSH handshake failed: %v", lastError(session_, "EOF"));
      return false;
    }
  }
  return true;
}

void Connection::serve() {
  Logf("New SSH connection from %s, user: %s", peer_, user_);
  // Most connections sit idle most of the time: once one has been quiet for a
  // while, the stack its last burst of work used is given back.
  bool stackReleased = false;
  for (;;) {
    int timeout = kIdlePollMs;
    if (auto next = nextDeadline()) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(ms + 1, 0, kIdlePollMs));
    }
    if (!stackReleased) timeout = std::min(timeout, kQuietMs);
    int rc = ssh_event_dopoll(event_, timeout);
    if (rc == SSH_AGAIN && !stackReleased) ReleaseUnusedStack();
    stackReleased = rc == SSH_AGAIN;
    serviceChannels();
    if (rc == SSH_ERROR || (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) ||
        !ssh_is_connected(session_)) {
      return;
    }
  }
}

void Connection::teardown() {
  for (auto& e : entries_) {
    e->chan->Detach();
    freeChannel(*e);
  }
}

void Connection::run(const std::function<void()>& beforeClose) {
  // The key exchange runs deep (big-number arithmetic, signatures) and frees
  // much of what it allocates; the connection afterwards mostly waits.
  bool in = false;
  if (mailbox_->valid()) RunOnShortLivedThread([&] { in = handshake(); });
  if (in) serve();
  teardown();
  if (event_) {
    ssh_event_remove_fd(event_, mailbox_->fd());
    ssh_event_remove_session(event_, session_);
    ssh_event_free(event_);
    event_ = nullptr;
  }
  if (beforeClose) beforeClose();
  if (ssh_is_connected(session_)) flushAndDisconnect(nullptr);
  ssh_free(session_);
  session_ = nullptr;
  // Session threads see their channels closed; wait for them after the socket
  // is gone, so a long chat turn does not hold the connection open.
  for (auto& e : entries_) {
    if (e->thread.joinable()) e->thread.join();
  }
  entries_.clear();
}

} // namespace

void serveConnection(ssh_session_struct* session, std::string peer,
                     const ConnectionSettings& settings, const std::function<void()>& beforeClose) {
  Connection(session, std::move(peer), settings).run(beforeClose);
}

} // namespace brivane
