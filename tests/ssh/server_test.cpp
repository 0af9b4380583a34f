// The SSH server against the real OpenSSH client on loopback, with a small
// session handler of the test's own: authentication modes, channel types,
// global requests, multiplexed sessions.
#include "ssh/server.h"
#include "in_process_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>

namespace brivane::testing {
namespace {

// Answers requests as the real session does and then runs the command:
//   (none)  writes "user=<name>" and echoes the input until EOF
//   hold    writes "held" after the test's latch opens (see holdLatch)
// and ends with exit status 0.
struct HoldLatch {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock l(mu);
    cv.wait_for(l, kGuardTimeout, [&] { return open; });
  }
};

// Set by the test before the client connects; the session reaches it through
// sockets and another process, an order ThreadSanitizer cannot see.
std::atomic<HoldLatch*> holdLatch{nullptr};

void EchoSession(SessionChannel& ch, ChannelRequests& reqs, const std::string& user) {
  struct Start {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> command;
    bool gone = false;
  };
  auto st = std::make_shared<Start>();
  std::thread requests([&reqs, st] {
    while (auto r = reqs.Next()) {
      bool ok = r->Type == "pty-req" || r->Type == "shell" || r->Type == "exec";
      r->Reply(ok);
      if (r->Type == "shell" || r->Type == "exec") {
        std::lock_guard l(st->mu);
        if (!st->command) st->command = r->Type == "exec" ? r->Payload.substr(4) : "";
        st->cv.notify_all();
      }
    }
    std::lock_guard l(st->mu);
    st->gone = true;
    st->cv.notify_all();
  });
  std::optional<std::string> command;
  {
    std::unique_lock l(st->mu);
    st->cv.wait(l, [&] { return st->command || st->gone; });
    command = st->command;
  }
  if (command) {
    if (*command == "hold") {
      (void)ch.Write("holding\n");
      if (HoldLatch* l = holdLatch.load()) l->Wait();
      (void)ch.Write("held\n");
    } else {
      (void)ch.Write("user=" + user + "\n");
      (void)ch.Write(ReadAll(ch));
    }
    (void)ch.SendRequest("exit-status", false, std::string("\0\0\0\0", 4));
  }
  (void)ch.Close();
  requests.join();
}

TEST(SshServer, IdentificationString) {
  InProcessServer server(EchoSession);
  ASSERT_TRUE(server.Ready());
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(server.Port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string line;
  char c;
  while (line.size() < 100 && ::read(fd, &c, 1) == 1) {
    line += c;
    if (c == '\n') break;
  }
  ::close(fd);
  EXPECT_EQ(line, "SSH-2.0-BRIVANE.CHAT\r\n");
}

TEST(SshServer, NoCredentialsLetsAnyUserIn) {
  InProcessServer server(EchoSession);
  ASSERT_TRUE(server.Ready());
  EXPECT_NE(LogCapture::Get().Text().find("SSH服务器配置：无密码认证模式"), std::string::npos);
  for (std::string user : {"alice", "gpt-4o"}) {
    std::size_t mark = LogCapture::Get().Mark();
    SshResult r = server.RunSsh({.user = user, .args = {"echo"}, .input = "ping\n"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "user=" + user + "\nping\n");
    EXPECT_EQ(r.passwordPrompts, 0);
    EXPECT_TRUE(LogCapture::Get().WaitFor(", user: " + user, mark));
    EXPECT_NE(LogCapture::Get().Since(mark).find("New SSH connection from 127.0.0.1:"),
              std::string::npos);
  }
}

TEST(SshServer, PasswordMode) {
  InProcessServer server(EchoSession, {.password = "s3cret pass"});
  ASSERT_TRUE(server.Ready());
  EXPECT_NE(LogCapture::Get().Text().find("SSH服务器配置：仅密码认证模式"), std::string::npos);

  std::size_t mark = LogCapture::Get().Mark();
  SshResult ok = server.RunSsh({.user = "bob", .args = {"echo"}, .password = "s3cret pass"});
  EXPECT_EQ(ok.exitCode, 0) << ok.err;
  EXPECT_EQ(ok.out, "user=bob\n");
  EXPECT_TRUE(LogCapture::Get().WaitFor("用户 bob 密码认证成功", mark));
  EXPECT_NE(LogCapture::Get().Since(mark).find("密码认证尝试: user=bob"), std::string::npos);

  // A prefix and a longer text must fail as well as a wrong one.
  for (std::string wrong : {"wrong", "s3cret", "s3cret pass!"}) {
    mark = LogCapture::Get().Mark();
    SshResult bad = server.RunSsh({.user = "eve", .args = {"echo"}, .password = wrong});
    EXPECT_EQ(bad.exitCode, 255) << wrong;
    EXPECT_NE(bad.err.find("Permission denied"), std::string::npos) << bad.err;
    EXPECT_TRUE(LogCapture::Get().WaitFor("用户 eve 密码认证失败", mark)) << wrong;
  }

  // Keys are refused in this mode; the client is not even offered the method.
  TempDir keys;
  ClientKey key = GenerateClientKey(keys, "id");
  SshResult byKey = server.RunSsh({.args = {"echo"},
                                   .identities = {key.privatePath},
                                   .options = {"PreferredAuthentications=publickey"}});
  EXPECT_EQ(byKey.exitCode, 255);
  EXPECT_NE(byKey.err.find("Permission denied (password)"), std::string::npos) << byKey.err;
}

TEST(SshServer, SixFailedAttemptsEndTheConnection) {
  InProcessServer server(EchoSession, {.password = "right"});
  ASSERT_TRUE(server.Ready());
  std::size_t mark = LogCapture::Get().Mark();
  // The client would give up after one prompt; let it try twenty times.
  ProcessOptions p = server.Ssh().Spawn({.args = {"echo"}, .password = "wrong"});
  std::replace(p.argv.begin(), p.argv.end(), std::string("NumberOfPasswordPrompts=1"),
               std::string("NumberOfPasswordPrompts=20"));
  RunResult r = RunProcess(p);
  EXPECT_NE(r.err.find("too many authentication failures"), std::string::npos) << r.err;
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_TRUE(
      LogCapture::Get().WaitFor("SSH handshake failed: too many authentication failures", mark));
  std::string log = LogCapture::Get().Since(mark);
  std::size_t attempts = 0;
  for (std::size_t pos = 0; (pos = log.find("密码认证失败", pos)) != std::string::npos; pos++) {
    attempts++;
  }
  EXPECT_EQ(attempts, 6u);
}

TEST(SshServer, KeyModes) {
  TempDir keys;
  ClientKey allowed = GenerateClientKey(keys, "allowed");
  ClientKey rsa = GenerateClientKey(keys, "rsa", "rsa");
  ClientKey other = GenerateClientKey(keys, "other");
  std::string file = keys.Write("authorized_keys", rsa.publicLine + "\n");

  {
    std::size_t mark = LogCapture::Get().Mark();
    InProcessServer server(EchoSession,
                           {.authorizedKeys = {allowed.publicLine}, .authorizedKeysFile = file});
    ASSERT_TRUE(server.Ready());
    EXPECT_NE(
        LogCapture::Get().Since(mark).find("SSH服务器配置：仅SSH公钥认证模式（共 2 个授权公钥）"),
        std::string::npos);
    for (const ClientKey* k : {&allowed, &rsa}) {
      mark = LogCapture::Get().Mark();
      SshResult r =
          server.RunSsh({.user = "kim", .args = {"echo"}, .identities = {k->privatePath}});
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(r.out, "user=kim\n");
      EXPECT_TRUE(LogCapture::Get().WaitFor("用户 kim SSH公钥认证成功", mark));
      std::string type = k == &rsa ? "ssh-rsa" : "ssh-ed25519";
      EXPECT_NE(LogCapture::Get().Since(mark).find("SSH公钥认证尝试: user=kim, key_type=" + type),
                std::string::npos);
    }
    // An unlisted key is refused and no password is ever asked for.
    mark = LogCapture::Get().Mark();
    SshResult r = server.RunSsh(
        {.args = {"echo"}, .password = "anything", .identities = {other.privatePath}});
    EXPECT_EQ(r.exitCode, 255);
    EXPECT_EQ(r.passwordPrompts, 0);
    EXPECT_NE(r.err.find("Permission denied (publickey)"), std::string::npos) << r.err;
    EXPECT_TRUE(LogCapture::Get().WaitFor("SSH公钥认证失败", mark));
  }
  {
    std::size_t mark = LogCapture::Get().Mark();
    InProcessServer server(EchoSession, {.password = "pw", .authorizedKeys = {allowed.publicLine}});
    ASSERT_TRUE(server.Ready());
    EXPECT_NE(LogCapture::Get().Since(mark).find(
                  "SSH服务器配置：密码认证 + SSH公钥认证模式（共 1 个授权公钥）"),
              std::string::npos);
    // A refused key leaves the password open.
    SshResult r =
        server.RunSsh({.args = {"echo"}, .password = "pw", .identities = {other.privatePath}});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    SshResult k = server.RunSsh({.args = {"echo"}, .identities = {allowed.privatePath}});
    EXPECT_EQ(k.exitCode, 0) << k.err;
  }
  {
    // Keys configured but none usable: the password-only mode line.
    std::string junk = keys.Write("junk_keys", "not a key\n");
    std::size_t mark = LogCapture::Get().Mark();
    InProcessServer server(EchoSession, {.password = "pw", .authorizedKeysFile = junk});
    ASSERT_TRUE(server.Ready());
    EXPECT_NE(LogCapture::Get().Since(mark).find("SSH服务器配置：仅密码认证模式"),
              std::string::npos);
  }
}

// A master connection; clients share it through its control socket. Its own
// session echoes, so its first output shows that the socket is listening.
class Master {
public:
  Master(const InProcessServer& server, const std::string& socket)
      : socket_(socket), server_(server) {
    SshOptions o{.args = {"echo"}, .flags = {"-M", "-S", socket}};
    ProcessOptions p = server.Ssh().Spawn(o);
    // The master reports refused channel openings at level INFO.
    std::replace(p.argv.begin(), p.argv.end(), std::string("LogLevel=ERROR"),
                 std::string("LogLevel=INFO"));
    proc_.emplace(p);
    EXPECT_TRUE(proc_->WaitForStdout("user=", kGuardTimeout)) << proc_->Stderr();
  }
  ~Master() {
    proc_->CloseStdin();
    Control("exit");
  }
  SshResult Control(const std::string& cmd) const {
    return server_.RunSsh({.flags = {"-S", socket_, "-O", cmd}});
  }
  Process& Proc() { return *proc_; }
  SshOptions Via(SshOptions o) const {
    o.flags.insert(o.flags.end(), {"-S", socket_});
    return o;
  }

private:
  std::string socket_;
  const InProcessServer& server_;
  std::optional<Process> proc_;
};

TEST(SshServer, ForwardingRefusedWhileSessionsWorkOnTheSameConnection) {
  InProcessServer server(EchoSession);
  ASSERT_TRUE(server.Ready());
  Master master(server, server.Dir() / "mux");

  SshResult w = server.RunSsh(master.Via({.flags = {"-W", "127.0.0.1:9"}}));
  EXPECT_NE(w.exitCode, 0);
  // The reason code and text as the client decodes them: a libssh that changed
  // under the refusal code would show here.
  EXPECT_TRUE(master.Proc().WaitForStderr("open failed: unknown channel type: unknown channel type",
                                          kGuardTimeout))
      << master.Proc().Stderr();

  SshResult s = server.RunSsh(master.Via({.args = {"echo"}, .input = "still here\n"}));
  EXPECT_EQ(s.exitCode, 0) << s.err;
  EXPECT_EQ(s.out, "user=tester\nstill here\n");
}

TEST(SshServer, TwoSessionsOnOneConnectionRunIndependently) {
  InProcessServer server(EchoSession);
  ASSERT_TRUE(server.Ready());
  Master master(server, server.Dir() / "mux");
  HoldLatch latch;
  holdLatch = &latch;

  Process held(server.Ssh().Spawn(master.Via({.user = "u", .args = {"hold"}})));
  ASSERT_TRUE(held.WaitForStdout("holding\n", kGuardTimeout));
  // The first session is blocked; the second runs to its end meanwhile.
  SshResult second = server.RunSsh(master.Via({.user = "u", .args = {"echo"}, .input = "two\n"}));
  EXPECT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(second.out, "user=tester\ntwo\n"); // the connection's login name
  latch.Open();
  held.CloseStdin();
  EXPECT_EQ(held.WaitExit(), 0);
  EXPECT_TRUE(held.WaitForStdout("held\n", kGuardTimeout));
  holdLatch = nullptr;
}

TEST(SshServer, KeepAlivesDoNotEndTheConnection) {
  InProcessServer server(EchoSession);
  ASSERT_TRUE(server.Ready());
  HoldLatch latch;
  holdLatch = &latch;
  Process p(server.Ssh().Spawn(
      {.args = {"hold"}, .options = {"ServerAliveInterval=1", "ServerAliveCountMax=2"}}));
  ASSERT_TRUE(p.WaitForStdout("holding\n", kGuardTimeout));
  // Long enough for several keep-alive rounds; a server that did not answer
  // them would be dropped by the client after two.
  std::this_thread::sleep_for(4s);
  latch.Open();
  p.CloseStdin();
  EXPECT_EQ(p.WaitExit(), 0) << p.Stderr();
  EXPECT_TRUE(p.WaitForStdout("holding\nheld\n", kGuardTimeout)) << p.Stdout();
  holdLatch = nullptr;
}

TEST(SshServer, PortInUse) {
  InProcessServer first(EchoSession);
  ASSERT_TRUE(first.Ready());
  GlobalConfig.Server.Port = std::to_string(first.Port());
  auto second = NewServer();
  ASSERT_TRUE(second);
  Status st = (*second)->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "监听端口失败 " + std::to_string(first.Port()) +
                                    ": listen tcp :" + std::to_string(first.Port()) +
                                    ": bind: address already in use");
}

} // namespace
} // namespace brivane::testing
