/*
 * Runs the SSH listener. NewServer initialises libssh once, loads or creates the host key,
 * configures an ssh_bind and picks an AuthMode from the password and the authorized keys. Start
 * opens a listening socket and blocks in acceptLoop; each accepted socket becomes a libssh session
 * that serveConnection runs on its own thread. When that thread finishes, its id travels through
 * finished_ to the reaper thread, which joins it and erases its entry. Stop wakes the accept loop
 * through an eventfd, shuts down the live sockets and joins every thread. mu_ guards conns_ and
 * nextId_.
 */
#include "ssh/server.h"

#include "auth/authorized_keys.h"
#include "config/config.h"
#include "ssh/connection.h"
#include "ssh/host_key.h"
#include "ssh/libssh_private.h"
#include "ui/colors.h"
#include "util/handles.h"
#include "util/log.h"
#include "util/queue.h"

#include <libssh/libssh.h>
#include <libssh/server.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace brivane {
namespace {

using SshBind = std::unique_ptr<ssh_bind_struct, Deleter<ssh_bind_free>>;

// A function-local static that SetSessionHandler replaces; NewServer copies it, so a handler set
// after NewServer does not reach that server.
SessionHandler& sessionHandler() {
  static SessionHandler handler;
  return handler;
}

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// ASCII-only: bytes outside a-z, including multi-byte UTF-8, pass through unchanged.
std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// "IP:port" as the network layer prints it: IPv4 (also when it reached a
// dual-stack socket) plain, IPv6 in brackets.
std::string peerText(const sockaddr_storage& ss) {
  // "?" stays as the host when inet_ntop fails, so the text is still printable.
  char host[INET6_ADDRSTRLEN] = "?";
  unsigned port = 0;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    port = ntohs(a->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], host, sizeof host);
      return std::string(host) + ":" + std::to_string(port);
    }
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return "unknown";
}

// A listener on every interface: one dual-stack IPv6 socket, or IPv4 where the
// host has no IPv6.
Result<UniqueFd> listenAll(const std::string& port) {
  // Builds messages like "listen tcp :2222: bind: address already in use".
  auto fail = [&](std::string_view op, int err) {
    return Error{"listen tcp :" + port + ": " + std::string(op) + ": " + errnoText(err)};
  };
  // An empty port leaves 0 so the kernel picks an ephemeral port; otherwise getaddrinfo accepts
  // either a number ("2222" gives 2222) or a service name from the services database.
  int portNumber = 0;
  if (!port.empty()) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(nullptr, port.c_str(), &hints, &res);
    if (rc != 0 || !res) {
      return Error{"listen tcp :" + port + ": unknown port"};
    }
    portNumber = ntohs(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_port);
    ::freeaddrinfo(res);
  }
  UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1, zero = 0;
  // IPV6_V6ONLY=0 lets this socket also take IPv4 as mapped addresses; SO_REUSEADDR allows
  // rebinding while old connections sit in TIME_WAIT.
  if (fd) {
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(portNumber));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      int err = errno;
      // Only the errors of a host without IPv6 fall back to IPv4; others such as EADDRINUSE are
      // returned. A failed IPv6 socket() also falls back.
      if (err != EAFNOSUPPORT && err != EADDRNOTAVAIL) return fail("bind", err);
      fd.reset();
    }
  }
  if (!fd) {
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail("socket", errno);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(portNumber));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      return fail("bind", errno);
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail("listen", errno);
  return fd;
}

class SshServer final : public Server {
public:
  // reaper_ is declared last, so finished_ and conns_ are already built when reapLoop starts
  // inside this initializer.
  SshServer(SshBind bind, ConnectionSettings settings)
      : bind_(std::move(bind)), settings_(std::move(settings)),
        stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), reaper_([this] { reapLoop(); }) {}

  // Stop's exchange makes a repeated call return at once, so an explicit Stop before destruction
  // is harmless.
  ~SshServer() override { Stop(); }

  Status Start() override;
  void Stop() override;

private:
  void acceptLoop(int listenFd);
  void startConnection(UniqueFd fd, std::string peer);
  void reapLoop();

  SshBind bind_;
  ConnectionSettings settings_;
  UniqueFd stopFd_;
  std::atomic<bool> stopping_{false};

  std::mutex mu_;
  std::uint64_t nextId_ = 1;
  struct Conn {
    std::thread thread;
    // Kept only so Stop can shut the socket down; the session owns and closes the descriptor.
    int fd = -1; // -1 once the connection closed its socket
  };
  std::map<std::uint64_t, Conn> conns_;
  // Carries ids of connections whose serveConnection has returned; the reaper is its only
  // receiver.
  Queue<std::uint64_t> finished_{1024};
  std::thread reaper_;
};

// Blocks in acceptLoop until Stop; the listener's UniqueFd closes the socket when Start returns.
Status SshServer::Start() {
  const std::string& port = GlobalConfig.Server.Port;
  auto listener = listenAll(port);
  if (!listener) return Error{Sprintf("监听端口失败 %s: %v", port, listener.error())};
  Logf("BRIVANE Server listening on port %s", port);
  Logf("Connect with: ssh localhost -p %s", port);
  acceptLoop(listener->get());
  return {};
}

void SshServer::acceptLoop(int listenFd) {
  for (;;) {
    // Stop writes the eventfd once and nothing drains it, so after a stop every poll returns at
    // once and sees stopping_.
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {stopFd_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
    }
    // Checked before accepting, so a connection still pending when Stop runs is never accepted.
    if (stopping_.load()) return;
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    UniqueFd fd(::accept4(listenFd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC));
    if (!fd) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      Logf("Failed to accept connection: %v", "accept tcp: " + errnoText(errno));
      // The poll with no descriptors below acts as a 100 ms sleep.
      if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors: retrying at once would spin; wait for a close.
        ::poll(nullptr, 0, 100);
      }
      continue;
    }
    // Without TCP_NODELAY delayed ACKs double the login time.
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    startConnection(std::move(fd), peerText(ss));
  }
}

// If ssh_bind_accept_fd fails, fd still owns the socket and closes it on return.
void SshServer::startConnection(UniqueFd fd, std::string peer) {
  ssh_session session = ssh_new();
  if (!session) {
    Logf("SSH handshake failed: %v", "out of memory");
    return;
  }
  int raw = fd.get();
  if (ssh_bind_accept_fd(bind_.get(), session, raw) != SSH_OK) {
    Logf("SSH handshake failed: %v", ssh_get_error(bind_.get()));
    ssh_free(session);
    return;
  }
  fd.release(); // the session closes it
  // Holding mu_ until c.thread is stored means the reaper and beforeClose, which both lock mu_,
  // never see an entry without its thread.
  std::lock_guard lock(mu_);
  std::uint64_t id = nextId_++;
  Conn& c = conns_[id];
  c.fd = raw;
  c.thread = std::thread([this, id, session, peer = std::move(peer)]() mutable {
    // beforeClose sets fd to -1 under mu_ before the socket closes, so Stop never shuts down a
    // descriptor number a newer socket has reused.
    serveConnection(session, std::move(peer), settings_, [this, id] {
      std::lock_guard l(mu_);
      if (auto it = conns_.find(id); it != conns_.end()) it->second.fd = -1;
    });
    // Sent only after serveConnection has returned, so the reaper's join finishes promptly.
    finished_.Send(id);
  });
}

// Runs until Receive yields no value; the join happens after mu_ is released so that
// startConnection and Stop are not held up.
void SshServer::reapLoop() {
  while (auto id = finished_.Receive()) {
    std::thread t;
    {
      std::lock_guard lock(mu_);
      auto it = conns_.find(*id);
      // Stop may already have removed and joined this entry.
      if (it == conns_.end()) continue;
      t = std::move(it->second.thread);
      conns_.erase(it);
    }
    if (t.joinable()) t.join();
  }
}

void SshServer::Stop() {
  if (stopping_.exchange(true)) return;
  std::uint64_t one = 1;
  // Writing 1 to the eventfd wakes the poll in acceptLoop; the result is ignored.
  [[maybe_unused]] auto n = ::write(stopFd_.get(), &one, sizeof one);
  // Wait for the accept loop to notice, then end every connection by shutting
  // its socket down; each thread then frees everything itself.
  {
    std::lock_guard lock(mu_);
    // shutdown rather than close, so each session still closes its own descriptor.
    for (auto& [id, c] : conns_) {
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
  }
  // Repeats the shutdown pass for connections that startConnection added after the first pass.
  // Joins one thread at a time outside mu_, because a joined thread's beforeClose locks mu_ and
  // holding it would deadlock.
  for (;;) {
    std::thread t;
    {
      std::lock_guard lock(mu_);
      if (conns_.empty()) break;
      for (auto& [id, c] : conns_) {
        if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
      }
      auto it = conns_.begin();
      t = std::move(it->second.thread);
      conns_.erase(it);
    }
    if (t.joinable()) t.join();
  }
  // Closed only after every connection thread is joined, so no Send follows the close; leftover
  // ids find no entry and are skipped.
  finished_.Close();
  if (reaper_.joinable()) reaper_.join();
}

} // namespace

void SetSessionHandler(SessionHandler handler) {
  sessionHandler() = std::move(handler);
}

Result<std::unique_ptr<Server>> NewServer() {
  // ssh_init runs once even if NewServer is called several times.
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });

  auto hostKey = generateHostKey();
  if (!hostKey) return Error{Sprintf("生成主机密钥失败: %v", hostKey.error())};

  SshBind bind(ssh_bind_new());
  if (!bind) return Error{Sprintf("生成主机密钥失败: %v", "ssh_bind_new")};
  std::string banner = upper(ServiceHostLabel);
  bool processConfig = false;
  ssh_bind_options_set(bind.get(), SSH_BIND_OPTIONS_BANNER, banner.c_str());
  // /etc/ssh/libssh_server_config must not change the server's behaviour.
  ssh_bind_options_set(bind.get(), SSH_BIND_OPTIONS_PROCESS_CONFIG, &processConfig);

  ConnectionSettings settings;
  settings.password = GlobalConfig.Auth.Password;
  // keys stays empty unless authorized keys are enabled, giving keyCount 0.
  if (AuthorizedKeysManager::IsEnabled()) settings.keys = NewAuthorizedKeysManager();
  std::size_t keyCount = settings.keys ? settings.keys->GetKeyCount() : 0;
  // Example: a password with an enabled manager holding 0 keys gives PasswordOnly; no password
  // with that same manager gives KeyOnly; neither gives None.
  if (!settings.password.empty() && keyCount > 0) {
    settings.mode = AuthMode::PasswordAndKey;
    Logf("SSH服务器配置：密码认证 + SSH公钥认证模式（共 %d 个授权公钥）", keyCount);
  } else if (!settings.password.empty()) {
    settings.mode = AuthMode::PasswordOnly;
    LogLine("SSH服务器配置：仅密码认证模式");
  } else if (settings.keys) {
    settings.mode = AuthMode::KeyOnly;
    Logf("SSH服务器配置：仅SSH公钥认证模式（共 %d 个授权公钥）", keyCount);
  } else {
    settings.mode = AuthMode::None;
    LogLine("SSH服务器配置：无密码认证模式");
  }

  // The bind owns the key from here on.
  ssh_key raw = hostKey->key.release();
  if (ssh_bind_options_set(bind.get(), SSH_BIND_OPTIONS_IMPORT_KEY, raw) != SSH_OK) {
    // On failure the bind has not taken the key, so it is freed here.
    ssh_key_free(raw);
    return Error{Sprintf("生成主机密钥失败: %v", ssh_get_error(bind.get()))};
  }
  // Copies whatever handler is set at this moment.
  settings.handler = sessionHandler();
  return std::unique_ptr<Server>(new SshServer(std::move(bind), std::move(settings)));
}

} // namespace brivane
