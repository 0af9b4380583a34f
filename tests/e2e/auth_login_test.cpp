// Logins with the real OpenSSH client against the real server: authorised keys
// inline and from a file, the key-only mode and the password + keys mode.
#include "support/server_harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brivane {
namespace {

using testing::ClientKey;
using testing::GenerateClientKey;
using testing::PickFreePort;
using testing::ServerHarness;
using testing::SshResult;
using testing::TempDir;
using testing::YamlQuote;

// The chat service is a closed port: a logged-in exec gets its answer (an error
// line) at once, and the test needs nothing but the login.
std::string apiYaml() {
  return "api:\n  base_url: \"http://127.0.0.1:" + std::to_string(PickFreePort()) +
         "/v1\"\n  default_model: m\n";
}

std::string authYaml(const std::string& password, const std::vector<std::string>& keys,
                     const std::string& keysFile) {
  std::string y = "auth:\n";
  if (!password.empty()) y += "  password: " + YamlQuote(password) + "\n";
  if (!keys.empty()) {
    y += "  authorized_keys:\n";
    for (const auto& k : keys)
      y += "    - " + YamlQuote(k) + "\n";
  }
  if (!keysFile.empty()) y += "  authorized_keys_file: " + YamlQuote(keysFile) + "\n";
  return y + apiYaml();
}

// Logged in: the server logged one more authenticated connection, and ssh was
// not refused. (What the session then does is not this file's concern.)
void expectLoggedIn(const SshResult& r, const ServerHarness& server, int& logins) {
  ++logins;
  EXPECT_TRUE(server.WaitForStderrCount("New SSH connection from 127.0.0.1:", logins))
      << "ssh: " << r.err << "\nserver: " << server.Stderr();
  EXPECT_EQ(r.err.find("Permission denied"), std::string::npos) << r.err;
}

// Refused: ssh gives up with the methods the server offered, such as
// "Permission denied (publickey,password)."; the order is the server's.
void expectRefused(const SshResult& r, const ServerHarness& server, int logins,
                   std::vector<std::string> offered, std::vector<std::string> notOffered = {}) {
  EXPECT_EQ(r.exitCode, 255) << r.err;
  std::string log = server.Stderr();
  int connections = 0;
  for (std::size_t at = log.find("New SSH connection"); at != std::string::npos;
       at = log.find("New SSH connection", at + 1)) {
    ++connections;
  }
  EXPECT_EQ(connections, logins) << "a refused client got in: " << log;
  std::size_t at = r.err.find("Permission denied (");
  ASSERT_NE(at, std::string::npos) << r.err;
  std::string list = r.err.substr(at + 19, r.err.find(')', at) - at - 19) + ",";
  for (const auto& m : offered)
    EXPECT_NE(list.find(m + ","), std::string::npos) << r.err;
  for (const auto& m : notOffered)
    EXPECT_EQ(list.find(m), std::string::npos) << r.err;
}

TEST(AuthLogin, InlineKeysOfEveryCommonType) {
  TempDir keys;
  std::vector<ClientKey> clientKeys = {GenerateClientKey(keys, "ed", "ed25519"),
                                       GenerateClientKey(keys, "rsa", "rsa"),
                                       GenerateClientKey(keys, "ecdsa", "ecdsa")};
  ClientKey stranger = GenerateClientKey(keys, "stranger");
  std::vector<std::string> lines;
  for (const auto& k : clientKeys)
    lines.push_back(k.publicLine);

  ServerHarness server({.yaml = authYaml("", lines, "")});
  ASSERT_TRUE(server.WaitReady()) << server.Stderr();
  int logins = 0;
  EXPECT_TRUE(server.WaitForStderr("SSH公钥管理器初始化完成，共加载 3 个公钥"));

  for (const auto& k : clientKeys) {
    SCOPED_TRACE(k.privatePath);
    SshResult r =
        server.RunSsh({.user = "alice", .args = {"hello"}, .identities = {k.privatePath}});
    expectLoggedIn(r, server, logins);
    EXPECT_EQ(r.passwordPrompts, 0);
  }
  EXPECT_TRUE(server.WaitForStderr("用户 alice SSH公钥认证成功"));
  EXPECT_TRUE(server.WaitForStderr("New SSH connection from 127.0.0.1:"));
  EXPECT_TRUE(server.WaitForStderr("key_type=ssh-rsa"));
  EXPECT_TRUE(server.WaitForStderr("key_type=ecdsa-sha2-nistp256"));

  SshResult refused = server.RunSsh({.args = {"hello"}, .identities = {stranger.privatePath}});
  expectRefused(refused, server, logins, {"publickey"}, {"password"});
  EXPECT_TRUE(server.WaitForStderr("用户 tester SSH公钥认证失败"));
}

TEST(AuthLogin, KeyFileWithCrLfCommentBlankAndBadLine) {
  TempDir keys;
  ClientKey first = GenerateClientKey(keys, "first");
  ClientKey second = GenerateClientKey(keys, "second", "rsa");
  ClientKey stranger = GenerateClientKey(keys, "stranger");
  std::string file = keys.Write("authorized_keys", "# who may log in\r\n" + first.publicLine +
                                                       "\r\n\r\nssh-ed25519 AAAAbroken\r\n" +
                                                       second.publicLine + "\r\n");

  ServerHarness server({.yaml = authYaml("", {}, file)});
  ASSERT_TRUE(server.WaitReady()) << server.Stderr();
  int logins = 0;
  EXPECT_TRUE(server.WaitForStderr("警告：公钥文件第 4 行解析失败: 解析公钥失败: "));
  EXPECT_TRUE(server.WaitForStderr("SSH公钥管理器初始化完成，共加载 2 个公钥"));

  expectLoggedIn(server.RunSsh({.args = {"hello"}, .identities = {first.privatePath}}), server,
                 logins);
  expectLoggedIn(server.RunSsh({.args = {"hello"}, .identities = {second.privatePath}}), server,
                 logins);
  expectRefused(server.RunSsh({.args = {"hello"}, .identities = {stranger.privatePath}}), server,
                logins, {"publickey"}, {"password"});
}

TEST(AuthLogin, KeyOnlyModeNeverAsksForAPassword) {
  TempDir keys;
  ClientKey k = GenerateClientKey(keys, "k");
  ServerHarness server({.yaml = authYaml("", {k.publicLine}, "")});
  ASSERT_TRUE(server.WaitReady()) << server.Stderr();
  int logins = 0;

  // The client is ready to answer a password prompt, but none comes: the
  // server offers public keys only.
  for (const char* methods :
       {"password", "keyboard-interactive", "keyboard-interactive,password"}) {
    SCOPED_TRACE(methods);
    SshResult r = server.RunSsh({.args = {"hello"},
                                 .password = "anything",
                                 .options = {std::string("PreferredAuthentications=") + methods}});
    expectRefused(r, server, logins, {"publickey"}, {"password", "keyboard-interactive"});
    EXPECT_EQ(r.passwordPrompts, 0);
  }
  EXPECT_EQ(server.Stderr().find("密码认证尝试"), std::string::npos) << server.Stderr();

  // The right key still gets in, with the password answer at hand and unused.
  SshResult r =
      server.RunSsh({.args = {"hello"}, .password = "anything", .identities = {k.privatePath}});
  expectLoggedIn(r, server, logins);
  EXPECT_EQ(r.passwordPrompts, 0);
}

TEST(AuthLogin, KeyOnlyModeWithNoUsableKeyLetsNobodyIn) {
  TempDir keys;
  ClientKey k = GenerateClientKey(keys, "k");
  ServerHarness server({.yaml = authYaml("", {}, keys / "missing_file")});
  ASSERT_TRUE(server.WaitReady()) << server.Stderr();
  int logins = 0;
  EXPECT_TRUE(server.WaitForStderr("警告：无法加载公钥文件 " + (keys / "missing_file")));
  EXPECT_TRUE(server.WaitForStderr("共加载 0 个公钥"));
  expectRefused(server.RunSsh({.args = {"hello"}, .identities = {k.privatePath}}), server, logins,
                {"publickey"}, {"password"});
  expectRefused(server.RunSsh({.args = {"hello"}}), server, logins, {"publickey"}, {"password"});
}

TEST(AuthLogin, PasswordAndKeysMode) {
  TempDir keys;
  ClientKey k = GenerateClientKey(keys, "k");
  ClientKey stranger = GenerateClientKey(keys, "stranger");
  ServerHarness server({.yaml = authYaml("s3cret pw", {k.publicLine}, "")});
  ASSERT_TRUE(server.WaitReady()) << server.Stderr();
  int logins = 0;
  EXPECT_TRUE(server.WaitForStderr("SSH服务器配置：密码认证 + SSH公钥认证模式（共 1 个授权公钥）"));

  // The key alone: no prompt.
  SshResult byKey =
      server.RunSsh({.args = {"hello"}, .password = "s3cret pw", .identities = {k.privatePath}});
  expectLoggedIn(byKey, server, logins);
  EXPECT_EQ(byKey.passwordPrompts, 0);

  // No key: the password, asked once.
  SshResult byPassword = server.RunSsh({.user = "bob", .args = {"hello"}, .password = "s3cret pw"});
  expectLoggedIn(byPassword, server, logins);
  EXPECT_EQ(byPassword.passwordPrompts, 1);
  EXPECT_TRUE(server.WaitForStderr("用户 bob 密码认证成功"));

  // An unlisted key is refused, and the password still gets in after it.
  SshResult fallback = server.RunSsh(
      {.args = {"hello"}, .password = "s3cret pw", .identities = {stranger.privatePath}});
  expectLoggedIn(fallback, server, logins);
  EXPECT_EQ(fallback.passwordPrompts, 1);

  SshResult wrong = server.RunSsh({.user = "eve", .args = {"hello"}, .password = "s3cret"});
  expectRefused(wrong, server, logins, {"publickey", "password"});
  EXPECT_TRUE(server.WaitForStderr("用户 eve 密码认证失败"));
  // The password is never written to the log.
  EXPECT_EQ(server.Stderr().find("s3cret"), std::string::npos);
}

TEST(AuthLogin, PasswordWithAKeyFileOfNoValidKeyIsPasswordOnly) {
  TempDir keys;
  ClientKey k = GenerateClientKey(keys, "k");
  std::string file =
      keys.Write("authorized_keys", "# nothing usable\nno-pty " + k.publicLine + "\n");
  ServerHarness server({.yaml = authYaml("pw", {}, file)});
  ASSERT_TRUE(server.WaitReady()) << server.Stderr();
  int logins = 0;
  EXPECT_TRUE(server.WaitForStderr("警告：公钥文件第 2 行解析失败: 解析公钥失败: "));
  EXPECT_TRUE(server.WaitForStderr("SSH服务器配置：仅密码认证模式"));

  // The key that only appears behind options is refused; the password works.
  SshResult r = server.RunSsh({.args = {"hello"}, .password = "pw", .identities = {k.privatePath}});
  expectLoggedIn(r, server, logins);
  EXPECT_EQ(r.passwordPrompts, 1);
  expectRefused(server.RunSsh({.args = {"hello"}, .identities = {k.privatePath}}), server, logins,
                {"password"});
}

} // namespace
} // namespace brivane
