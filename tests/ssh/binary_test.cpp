// The server binary itself: its listener and its log with the OpenSSH client.
#include "support/server_harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace brivane::testing {
namespace {

// Holds a port so that the server cannot bind it. The socket has v6-only turned off and a zero
// port, so the kernel chooses a free port for both address families, and getsockname reads it
// back.
TEST(ServerBinary, PortInUseEndsTheStartWithStatusOne) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  int zero = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string port = std::to_string(ntohs(a.sin6_port));

  ServerHarness server({.yaml = "server:\n  port: \"" + port + "\"\n"});
  // The socket is closed only after the server exits, so the port stays taken for the server's
  // whole start.
  auto code = server.WaitExit();
  ::close(fd);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  EXPECT_NE(server.Stderr().find("监听端口失败 " + port + ": listen tcp :" + port +
                                 ": bind: address already in use"),
            std::string::npos)
      << server.Stderr();
}

TEST(ServerBinary, LogsTheConnectionOfAnyUser) {
  ServerHarness server({.sharedHostKey = true});
  ASSERT_TRUE(server.WaitReady()) << server.Stderr();
  EXPECT_NE(server.Stderr().find("SSH服务器配置：无密码认证模式"), std::string::npos);
  SshResult r = server.RunSsh({.user = "deepseek-chat", .args = {"true"}});
  EXPECT_NE(r.exitCode, -1);
  EXPECT_TRUE(server.WaitForStderr("user: deepseek-chat")) << server.Stderr();
  EXPECT_NE(server.Stderr().find("New SSH connection from 127.0.0.1:"), std::string::npos);
}

} // namespace
} // namespace brivane::testing
