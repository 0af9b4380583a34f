// The host key store: the file it writes, the keys it accepts, the files it
// keeps aside, and the key the server then presents.
#include "ssh/host_key.h"

#include "in_process_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace brivane::testing {
namespace {

class HostKeyTest : public ::testing::Test {
protected:
  void SetUp() override {
    LogCapture::Get();
    GlobalConfig = Config{};
    path_ = dir_ / "host_key.pem";
    GlobalConfig.Security.HostKeyFile = path_;
  }
  // Runs the store and returns its key and what it logged.
  std::pair<std::string, std::string> generate() {
    std::size_t mark = LogCapture::Get().Mark();
    auto key = generateHostKey();
    EXPECT_TRUE(key) << (key ? "" : key.error().message);
    // The store has written its lines; a marker after them shows when all have
    // passed the pipe.
    std::string marker = "host key test marker " + std::to_string(++markers_);
    LogLine(marker);
    EXPECT_TRUE(LogCapture::Get().WaitFor(marker, mark));
    return {key ? key->privateKey : "", LogCapture::Get().Since(mark)};
  }
  std::string keygen(const std::string& name, const std::string& type,
                     const std::string& passphrase) {
    std::string p = dir_ / name;
    RunResult r = RunProcess({.argv = {"ssh-keygen", "-q", "-t", type, "-N", passphrase, "-f", p}});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return p;
  }
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }

  TempDir dir_;
  std::string path_;
  int markers_ = 0;
};

TEST_F(HostKeyTest, NewKeyIsSavedAsPkcs1PemAndLoadedAgain) {
  auto [key, log] = generate();
  EXPECT_NE(log.find("已生成并保存新的主机密钥"), std::string::npos) << log;
  std::string file = ReadFile(path_);
  EXPECT_EQ(file, key);
  EXPECT_EQ(file.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u) << file;
  EXPECT_TRUE(file.ends_with("-----END RSA PRIVATE KEY-----\n"));
  EXPECT_EQ(file.find("Proc-Type"), std::string::npos); // no PEM headers
  EXPECT_EQ(modeOf(path_), 0600u);
  // Standard PEM lines: 64 base64 characters, the last one shorter.
  std::istringstream lines(file);
  std::vector<std::string> body;
  for (std::string l; std::getline(lines, l);) {
    if (!l.starts_with("-----")) body.push_back(l);
  }
  ASSERT_GT(body.size(), 2u);
  for (std::size_t i = 0; i + 1 < body.size(); i++)
    EXPECT_EQ(body[i].size(), 64u);
  // ssh-keygen reads it as a 2048-bit RSA key.
  std::filesystem::copy_file(path_, dir_ / "copy");
  ::chmod((dir_ / "copy").c_str(), 0600);
  RunResult fp = RunProcess({.argv = {"ssh-keygen", "-l", "-f", dir_ / "copy"}});
  EXPECT_EQ(fp.out.rfind("2048 SHA256:", 0), 0u) << fp.out << fp.err;
  EXPECT_NE(fp.out.find("(RSA)"), std::string::npos);

  auto [again, log2] = generate();
  EXPECT_NE(log2.find("已加载现有主机密钥"), std::string::npos) << log2;
  EXPECT_EQ(again, key);
  EXPECT_EQ(ReadFile(path_), file);
}

TEST_F(HostKeyTest, OpenSSHEd25519KeyIsUsedAsItIs) {
  std::string p = keygen("ed", "ed25519", "");
  std::filesystem::rename(p, path_);
  std::string original = ReadFile(path_);
  auto [key, log] = generate();
  EXPECT_NE(log.find("已加载现有主机密钥"), std::string::npos) << log;
  EXPECT_EQ(key, original);
  EXPECT_EQ(ReadFile(path_), original);
}

TEST_F(HostKeyTest, UnparsableFilesAreKeptAside) {
  struct Case {
    std::string name;
    std::string content;
  };
  std::string encrypted = ReadFile(keygen("enc", "ed25519", "secret pass"));
  // The PEM form of the encrypted RSA key (ssh-keygen -m PEM) is the one that
  // makes OpenSSL prompt for a pass phrase if asked to.
  std::string pemPath = keygen("pem", "rsa", "secret pass");
  RunProcess({.argv = {"ssh-keygen", "-q", "-p", "-m", "PEM", "-P", "secret pass", "-N",
                       "other pass", "-f", pemPath}});
  Case cases[] = {
      {"encrypted OpenSSH key", encrypted},
      {"encrypted PEM key", ReadFile(pemPath)},
      {"damaged", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n"},
      {"no PEM block", "hello\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Write("host_key.pem", c.content, 0640);
    auto [key, log] = generate();
    EXPECT_NE(log.find("无法解析现有密钥文件，将生成新密钥: "), std::string::npos) << log;
    EXPECT_NE(log.find("已生成并保存新的主机密钥"), std::string::npos) << log;
    std::string aside = n == 0 ? path_ + ".invalid" : path_ + ".invalid." + std::to_string(n);
    EXPECT_EQ(ReadFile(aside), c.content);
    EXPECT_NE(log.find(aside), std::string::npos) << log;
    EXPECT_EQ(ReadFile(path_), key);
    EXPECT_EQ(ReadFile(path_).rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
    n++;
  }
}

TEST_F(HostKeyTest, UnwritablePathKeepsTheKeyForThisRunOnly) {
  GlobalConfig.Security.HostKeyFile = "";
  auto [first, log] = generate();
  EXPECT_NE(log.find("警告：无法保存主机密钥: "), std::string::npos) << log;
  auto [second, log2] = generate();
  EXPECT_NE(first, second);

  GlobalConfig.Security.HostKeyFile = dir_ / "missing-dir/key.pem";
  auto [third, log3] = generate();
  EXPECT_NE(log3.find("警告：无法保存主机密钥: "), std::string::npos) << log3;
  EXPECT_FALSE(third.empty());
}

// The server presents the same host key after a restart: a client's
// known_hosts entry stays valid.
TEST(HostKeyServer, SameKeyAfterRestart) {
  TempDir dir;
  std::string keyFile = dir / "host_key.pem";
  auto scan = [&](int port) {
    RunResult r = RunProcess({.argv = {"ssh-keyscan", "-p", std::to_string(port), "127.0.0.1"}});
    return r.out;
  };
  auto noSession = [](SessionChannel&, ChannelRequests&, const std::string&) {};
  std::string first, second;
  {
    InProcessServer server(noSession, {.hostKeyFile = keyFile});
    ASSERT_TRUE(server.Ready());
    first = scan(server.Port());
  }
  {
    InProcessServer server(noSession, {.hostKeyFile = keyFile});
    ASSERT_TRUE(server.Ready());
    second = scan(server.Port());
  }
  ASSERT_NE(first.find("ssh-rsa "), std::string::npos) << first;
  // The port differs between the runs; compare the key lines without it.
  auto keys = [](const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) {
      if (auto sp = l.find(' '); sp != std::string::npos) out.push_back(l.substr(sp + 1));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(keys(first), keys(second));
}

} // namespace
} // namespace brivane::testing
