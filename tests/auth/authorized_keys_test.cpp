/*
 * Tests the public-key line parser and the authorized-keys manager built on it. Small builders
 * hand-craft key blobs in SSH wire form and encode them to base64, so each refusal case differs
 * from a good key in one place; other cases use real keys made by ssh-keygen. The manager fixture
 * points the global configuration at inline keys or a key file. It also sends the log to a file
 * and reads it back without the date prefix, so tests can check which warnings appear and in what
 * order. HOME and the global configuration are restored around each manager test.
 */
#include "auth/authorized_keys.h"

#include "config/config.h"
#include "support/server_harness.h"
#include "util/log.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace brivane {
namespace {

using testing::ClientKey;
using testing::GenerateClientKey;
using testing::ReadFile;
using testing::TempDir;

// Builders for hand-made key blobs (RFC 4251 wire encoding, standard base64).
std::string wireString(std::string_view s) {
  // Prefixes s with its length as four big-endian bytes, most significant first, so "ssh-rsa"
  // becomes 00 00 00 07 followed by the seven name bytes.
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8)
    out += static_cast<char>(s.size() >> shift & 0xff);
  return out.append(s);
}

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Takes up to three input bytes into a 24-bit group and emits four 6-bit digits, putting "=" in
  // place of digits a short final group lacks; one byte 0x4D gives g = 0x4D0000, digits 19 and 16,
  // so "TQ==".
  for (std::size_t i = 0; i < in.size(); i += 3) {
    std::uint32_t g = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) g |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) g |= static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[g >> 18 & 63];
    out += kAlphabet[g >> 12 & 63];
    out += i + 1 < in.size() ? kAlphabet[g >> 6 & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[g & 63] : '=';
  }
  return out;
}

// Byte strings with NULs inside: the whole literal, not up to its first NUL.
template <std::size_t N> std::string bytes(const char (&s)[N]) {
  // N counts the literal's terminating NUL, so N - 1 keeps every byte including embedded zeros;
  // bytes("\x00\x00") is two zero bytes.
  return std::string(s, N - 1);
}

std::string keyLine(std::string_view type, std::string_view blob) {
  return std::string(type) + " " + base64(blob);
}

// The type name, then the key as a length-prefixed string of keyBytes bytes; the default 32 gives
// a 51-byte blob the parser accepts, while 31 and 33 drive the wrong-size cases.
std::string ed25519Blob(std::size_t keyBytes = 32) {
  return wireString("ssh-ed25519") + wireString(std::string(keyBytes, '\x11'));
}

// The default modulus is 256 bytes, and its leading 0x00 keeps the following 0xc1 from reading as
// a negative number; callers vary the exponent, or pass a modulus to break its sign or length.
std::string rsaBlob(std::string e,
                    std::string n = bytes("\x00\xc1\x02\x03") + std::string(252, 'n')) {
  return wireString("ssh-rsa") + wireString(e) + wireString(n);
}

std::string ecdsaBlob(std::string_view type, std::string_view curve, std::string point) {
  return wireString(type) + wireString(curve) + wireString(point);
}

// The first byte is the point-format prefix, 0x04 by default, followed by filler; point(65) suits
// nistp256 and point(97) nistp384.
std::string point(std::size_t bytes, char prefix = '\x04') {
  return prefix + std::string(bytes - 1, '\x22');
}

TEST(ParseAuthorizedKeyLine, AcceptsEveryKeyTypeSshKeygenMakes) {
  TempDir dir;
  struct {
    const char* keygenType;
    const char* bits;
    const char* typeName;
  } cases[] = {
      {"ed25519", nullptr, "ssh-ed25519"},     {"rsa", "2048", "ssh-rsa"},
      {"ecdsa", "256", "ecdsa-sha2-nistp256"}, {"ecdsa", "384", "ecdsa-sha2-nistp384"},
      {"ecdsa", "521", "ecdsa-sha2-nistp521"},
  };
  for (const auto& c : cases) {
    // Joins type and size into the file name, e.g. "rsa2048", so each case writes its own key file
    // in the shared directory.
    std::string name = std::string(c.keygenType) + (c.bits ? c.bits : "");
    std::string priv = dir / name;
    // An empty passphrase and a comment containing spaces; the spaces check that the key data ends
    // at the first blank after it.
    std::vector<std::string> argv = {"ssh-keygen", "-q", "-t", c.keygenType,
                                     "-N",         "",   "-C", "user@host with spaces",
                                     "-f",         priv};
    if (c.bits) argv.insert(argv.end(), {"-b", c.bits});
    ASSERT_EQ(testing::RunProcess({.argv = argv}).exitCode, 0) << name;
    std::string line = ReadFile(priv + ".pub");

    Result<PublicKey> key = ParseAuthorizedKeyLine(line);
    ASSERT_TRUE(key) << name << ": " << key.error().message;
    EXPECT_EQ(key->type, c.typeName);
    // The blob is the key data of the line, without the comment.
    std::string encoded = line.substr(line.find(' ') + 1);
    encoded = encoded.substr(0, encoded.find(' '));
    EXPECT_EQ(base64(key->blob), encoded) << name;
  }
}

TEST(ParseAuthorizedKeyLine, SecurityKeyTypesAreAcceptedByTheirStructure) {
  // Security-key blobs carry an application string after the key material, here "ssh:" after a
  // 32-byte key or after a nistp256 point.
  std::string skEd = wireString("sk-ssh-ed25519@openssh.com") +
                     wireString(std::string(32, '\x01')) + wireString("ssh:");
  std::string skEcdsa =
      ecdsaBlob("sk-ecdsa-sha2-nistp256@openssh.com", "nistp256", point(65)) + wireString("ssh:");
  EXPECT_TRUE(ParseAuthorizedKeyLine(keyLine("sk-ssh-ed25519@openssh.com", skEd)));
  EXPECT_TRUE(ParseAuthorizedKeyLine(keyLine("sk-ecdsa-sha2-nistp256@openssh.com", skEcdsa)));
  // Without the application string the blob is not a security key.
  EXPECT_FALSE(ParseAuthorizedKeyLine(
      keyLine("sk-ssh-ed25519@openssh.com",
              wireString("sk-ssh-ed25519@openssh.com") + wireString(std::string(32, '\x01')))));
}

TEST(ParseAuthorizedKeyLine, FieldsAndComment) {
  std::string blob = ed25519Blob();
  std::string b64 = base64(blob);
  const char* good[] = {"", " a comment with  blanks", "\tcomment", "   "};
  // Every line has leading white space, a tab between fields and CR LF at its end, followed by a
  // tail of nothing, a comment with inner blanks, a tab-led comment or blanks alone.
  for (const char* tail : good) {
    std::string line = "  ssh-ed25519\t " + b64 + tail + "\r\n";
    Result<PublicKey> key = ParseAuthorizedKeyLine(line);
    ASSERT_TRUE(key) << "tail '" << tail << "': " << key.error().message;
    EXPECT_EQ(key->type, "ssh-ed25519");
    EXPECT_EQ(key->blob, blob);
  }
}

TEST(ParseAuthorizedKeyLine, RefusesLinesThatAreNotOneUsableKey) {
  std::string ed = base64(ed25519Blob());
  // A 104-byte blob: its base64 ends in one "=".
  std::string ecdsa = base64(ecdsaBlob("ecdsa-sha2-nistp256", "nistp256", point(65)));
  ASSERT_EQ(ecdsa.back(), '=');
  // Dropping the single "=" leaves 139 characters, not a multiple of four.
  std::string unpadded = ecdsa.substr(0, ecdsa.size() - 1);
  // The last data character before "=" carries two bits that must be zero.
  std::string nonZeroPadBits = ecdsa;
  // With two bytes in the last group this character's two low bits are zero, so its alphabet index
  // is a multiple of 4, and adding one stays inside the same run of letters or digits and sets
  // only a padding bit.
  char& lastData = nonZeroPadBits[nonZeroPadBits.size() - 2];
  lastData = lastData == 'A' ? 'B' : lastData == 'a' ? 'b' : static_cast<char>(lastData + 1);
  // The untouched encoding must parse, so the two variants below fail only for their change.
  ASSERT_TRUE(ParseAuthorizedKeyLine("ecdsa-sha2-nistp256 " + ecdsa));
  // Each row gives a name, the line to parse and a fragment that the error message must contain.
  struct {
    const char* name;
    std::string line;
    const char* errorPart;
  } cases[] = {
      {"empty", "", "没有公钥"},
      {"blank", " \t ", "没有公钥"},
      {"unknown type", "ssh-foo " + ed, "不支持的公钥类型 \"ssh-foo\""},
      {"type in wrong case", "SSH-ED25519 " + ed, "不支持的公钥类型"},
      {"dsa", keyLine("ssh-dss", wireString("ssh-dss")), "不支持的公钥类型"},
      {"certificate", keyLine("ssh-ed25519-cert-v01@openssh.com", wireString("x")),
       "不支持的公钥类型"},
      {"option in front", "no-pty ssh-ed25519 " + ed, "不支持带选项的公钥行"},
      {"quoted option", "from=\"10.0.0.1\",no-agent-forwarding ssh-ed25519 " + ed + " c",
       "不支持带选项的公钥行"},
      {"no key data", "ssh-ed25519", "缺少密钥数据"},
      {"not base64", "ssh-ed25519 AAAA!!!!", "base64"},
      {"base64 without padding", "ecdsa-sha2-nistp256 " + unpadded, "base64"},
      {"non-zero bits under the padding", "ecdsa-sha2-nistp256 " + nonZeroPadBits, "base64"},
      {"blob too short for its type name", "ssh-ed25519 " + base64(bytes("\x00\x00")), "格式错误"},
      {"type name longer than the blob", "ssh-ed25519 " + base64(std::string("\0\0\1\0ab", 6)),
       "格式错误"},
      {"blob of another type", "ssh-ed25519 " + base64(rsaBlob(bytes("\x01\x00\x01"))), "不符"},
      {"ed25519 key of 31 bytes", keyLine("ssh-ed25519", ed25519Blob(31)), "格式错误"},
      {"ed25519 key of 33 bytes", keyLine("ssh-ed25519", ed25519Blob(33)), "格式错误"},
      {"trailing bytes", keyLine("ssh-ed25519", ed25519Blob() + "x"), "多余字节"},
      {"rsa without modulus", keyLine("ssh-rsa", wireString("ssh-rsa") + wireString("\x03")),
       "格式错误"},
      {"rsa even exponent", keyLine("ssh-rsa", rsaBlob(bytes("\x01\x00\x00"))), "格式错误"},
      {"rsa exponent 1", keyLine("ssh-rsa", rsaBlob("\x01")), "格式错误"},
      {"rsa exponent over 24 bits", keyLine("ssh-rsa", rsaBlob(bytes("\x01\x00\x00\x01"))),
       "格式错误"},
      {"rsa negative modulus", keyLine("ssh-rsa", rsaBlob("\x03", "\xc1\x02")), "格式错误"},
      {"rsa empty modulus", keyLine("ssh-rsa", rsaBlob("\x03", "")), "格式错误"},
      {"ecdsa curve of another type",
       keyLine("ecdsa-sha2-nistp256", ecdsaBlob("ecdsa-sha2-nistp256", "nistp384", point(65))),
       "格式错误"},
      {"ecdsa compressed point",
       keyLine("ecdsa-sha2-nistp256",
               ecdsaBlob("ecdsa-sha2-nistp256", "nistp256", point(33, '\x02'))),
       "格式错误"},
      {"ecdsa point of another curve's size",
       keyLine("ecdsa-sha2-nistp384", ecdsaBlob("ecdsa-sha2-nistp384", "nistp384", point(65))),
       "格式错误"},
  };
  // For the short-blob rows: two zero bytes are fewer than a 4-byte length prefix, and
  // "\0\0\1\0ab" declares a 256-byte name but holds only two bytes after the prefix.
  for (const auto& c : cases) {
    Result<PublicKey> key = ParseAuthorizedKeyLine(c.line);
    ASSERT_FALSE(key) << c.name;
    EXPECT_NE(key.error().message.find(c.errorPart), std::string::npos)
        << c.name << ": " << key.error().message;
  }
  // The hand-made blobs above differ from good ones only where the row says.
  EXPECT_TRUE(ParseAuthorizedKeyLine(keyLine("ssh-rsa", rsaBlob(bytes("\x01\x00\x01")))));
  EXPECT_TRUE(ParseAuthorizedKeyLine(
      keyLine("ecdsa-sha2-nistp384", ecdsaBlob("ecdsa-sha2-nistp384", "nistp384", point(97)))));
}

// Runs the manager against a configuration and captures what it logs.
class AuthorizedKeysManagerTest : public ::testing::Test {
protected:
  // Each test starts from an empty configuration with the log in a file truncated by O_TRUNC, so
  // logLines sees only this test's output; HOME is recorded because HomeDirectoryExpansion changes
  // it.
  void SetUp() override {
    GlobalConfig = Config{};
    logPath_ = dir / "log.txt";
    logFd_ = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(logFd_, 0);
    SetLogFd(logFd_);
    if (const char* home = std::getenv("HOME")) savedHome_ = home;
  }
  // Logging returns to descriptor 2 before the file is closed, so nothing later writes to a closed
  // descriptor.
  void TearDown() override {
    SetLogFd(2);
    ::close(logFd_);
    GlobalConfig = Config{};
    if (savedHome_) ::setenv("HOME", savedHome_->c_str(), 1);
  }

  // The log lines without their date and time prefix.
  std::vector<std::string> logLines() const {
    std::vector<std::string> lines;
    // Only lines ending in a newline are collected; the first 20 characters are the "YYYY/MM/DD
    // HH:MM:SS " prefix matched in the first manager test, and shorter lines are kept whole.
    std::string text = ReadFile(logPath_);
    for (std::size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos;
         start = nl + 1) {
      std::string line = text.substr(start, nl - start);
      lines.push_back(line.size() >= 20 ? line.substr(20) : line);
    }
    return lines;
  }

  // True when any collected log line contains part.
  bool logged(std::string_view part) const {
    for (const auto& l : logLines()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

  TempDir dir;
  std::string logPath_;
  int logFd_ = -1;
  std::optional<std::string> savedHome_;
};

PublicKey keyOf(const ClientKey& k) {
  // Builds the PublicKey a client would offer from its generated public line.
  return ParseAuthorizedKeyLine(k.publicLine).value();
}

TEST_F(AuthorizedKeysManagerTest, KeyFileWithCommentsBlankLinesCrLfAndABadLine) {
  ClientKey a = GenerateClientKey(dir, "a");
  ClientKey b = GenerateClientKey(dir, "b", "rsa");
  ClientKey notListed = GenerateClientKey(dir, "c");
  // CR LF line ends, a comment, a blank and a white-space line, a bad key on
  // line 4 and a last line without its line end.
  std::string file =
      dir.Write("keys", "# team keys\r\n" + a.publicLine + "\r\n\r\n" +
                            "ssh-ed25519 AAAAnotakey\r\n" + "   \t\r\n" + "  " + b.publicLine);
  GlobalConfig.Auth.AuthorizedKeysFile = file;

  auto m = NewAuthorizedKeysManager();
  // Only a and b count; comments, blank and white-space lines are skipped silently, and the bad
  // line costs one warning.
  EXPECT_EQ(m->GetKeyCount(), 2u);
  EXPECT_TRUE(m->VerifyPublicKey(keyOf(a)));
  EXPECT_TRUE(m->VerifyPublicKey(keyOf(b)));
  EXPECT_FALSE(m->VerifyPublicKey(keyOf(notListed)));

  std::vector<std::string> lines = logLines();
  ASSERT_EQ(lines.size(), 2u) << ReadFile(logPath_);
  // The warning names the file line number and wraps the parser's error; the summary line comes
  // last.
  EXPECT_EQ(lines[0].rfind("警告：公钥文件第 4 行解析失败: 解析公钥失败: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "SSH公钥管理器初始化完成，共加载 2 个公钥");
  // Each log line carries the logger's date and time prefix.
  EXPECT_TRUE(::testing::internal::RE::FullMatch(
      ReadFile(logPath_).substr(0, 20), "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "));
}

TEST_F(AuthorizedKeysManagerTest, InlineKeysThenFileDuplicatesKept) {
  ClientKey a = GenerateClientKey(dir, "a");
  // Blank and white-space entries are skipped without a warning, while "not a key" and the option
  // line each warn, which is why exactly three log lines follow.
  GlobalConfig.Auth.AuthorizedKeys = {"  " + a.publicLine + "  ", "", "   ", "not a key",
                                      "command=\"ls\" " + a.publicLine};
  GlobalConfig.Auth.AuthorizedKeysFile = dir.Write("keys", a.publicLine + "\n");

  auto m = NewAuthorizedKeysManager();
  // Inline keys load first and the file's copy of a is added again rather than merged, so one
  // distinct key counts as 2.
  EXPECT_EQ(m->GetKeyCount(), 2u);
  EXPECT_TRUE(m->VerifyPublicKey(keyOf(a)));
  std::vector<std::string> lines = logLines();
  ASSERT_EQ(lines.size(), 3u) << ReadFile(logPath_);
  EXPECT_EQ(lines[0], "警告：无法解析公钥: 解析公钥失败: 不支持的公钥类型 \"not\"");
  EXPECT_EQ(lines[1], "警告：无法解析公钥: 解析公钥失败: 不支持带选项的公钥行");
  EXPECT_EQ(lines[2], "SSH公钥管理器初始化完成，共加载 2 个公钥");
}

TEST_F(AuthorizedKeysManagerTest, OneInlineKeyAndNoFile) {
  ClientKey a = GenerateClientKey(dir, "a");
  GlobalConfig.Auth.AuthorizedKeys = {a.publicLine};
  // With no file configured, only the summary line is logged.
  auto m = NewAuthorizedKeysManager();
  EXPECT_EQ(m->GetKeyCount(), 1u);
  EXPECT_EQ(logLines(), std::vector<std::string>{"SSH公钥管理器初始化完成，共加载 1 个公钥"});
}

TEST_F(AuthorizedKeysManagerTest, VerifyComparesTypeAndBlobExactly) {
  ClientKey a = GenerateClientKey(dir, "a");
  GlobalConfig.Auth.AuthorizedKeys = {a.publicLine};
  auto m = NewAuthorizedKeysManager();
  PublicKey k = keyOf(a);
  EXPECT_TRUE(m->VerifyPublicKey(k));
  // A different type, a blob one byte short, one byte longer, or with its last bit flipped all
  // fail, so a match needs the same type and the whole blob.
  EXPECT_FALSE(m->VerifyPublicKey({"ssh-rsa", k.blob}));
  EXPECT_FALSE(m->VerifyPublicKey({k.type, k.blob.substr(0, k.blob.size() - 1)}));
  EXPECT_FALSE(m->VerifyPublicKey({k.type, k.blob + '\0'}));
  PublicKey flipped = k;
  flipped.blob.back() ^= 1;
  EXPECT_FALSE(m->VerifyPublicKey(flipped));
}

TEST_F(AuthorizedKeysManagerTest, FileThatCannotBeRead) {
  ClientKey a = GenerateClientKey(dir, "a");
  ::mkdir((dir / "a-directory").c_str(), 0700);
  struct {
    std::string configured;
    std::string logged;
  } cases[] = {
      {dir / "missing", "警告：无法加载公钥文件 " + (dir / "missing") +
                            ": 无法打开公钥文件: open " + (dir / "missing") +
                            ": No such file or directory"},
      {dir / "a-directory", "警告：无法加载公钥文件 " + (dir / "a-directory") +
                                ": 读取公钥文件失败: read " + (dir / "a-directory") +
                                ": Is a directory"},
  };
  for (const auto& c : cases) {
    // Truncate and rewind before each case; the descriptor is not in append mode, so without lseek
    // the next writes would land at the old offset after a gap.
    ASSERT_EQ(::ftruncate(logFd_, 0), 0);
    ::lseek(logFd_, 0, SEEK_SET);
    GlobalConfig.Auth.AuthorizedKeys = {a.publicLine};
    GlobalConfig.Auth.AuthorizedKeysFile = c.configured;
    auto m = NewAuthorizedKeysManager();
    // A file that cannot be opened or read only produces a warning: the inline key still loads and
    // the manager is built.
    EXPECT_EQ(m->GetKeyCount(), 1u) << c.configured;
    EXPECT_EQ(logLines(),
              (std::vector<std::string>{c.logged, "SSH公钥管理器初始化完成，共加载 1 个公钥"}));
  }
}

TEST_F(AuthorizedKeysManagerTest, LineLengthLimitCountsTheLineEnd) {
  ClientKey a = GenerateClientKey(dir, "a");
  ClientKey b = GenerateClientKey(dir, "b");
  // comment(n) is a line of exactly n bytes before its line end: '#' followed by n - 1 'x'.
  auto comment = [](std::size_t bytes) { return "#" + std::string(bytes - 1, 'x'); };
  struct {
    const char* name;
    std::string content;
    std::size_t keys;
    bool readError;
  } cases[] = {
      {"65535 bytes and LF fit", a.publicLine + "\n" + comment(65535) + "\n" + b.publicLine, 2,
       false},
      {"65535 bytes, CR and LF are too long",
       a.publicLine + "\n" + comment(65535) + "\r\n" + b.publicLine, 1, true},
      {"65536 bytes and LF are too long",
       a.publicLine + "\n" + comment(65536) + "\n" + b.publicLine, 1, true},
      {"last line of 65535 bytes without LF fits", a.publicLine + "\n" + comment(65535), 1, false},
      {"last line of 65536 bytes without LF is too long", a.publicLine + "\n" + comment(65536), 1,
       true},
      {"a megabyte without a line end", a.publicLine + "\n" + comment(1 << 20), 1, true},
  };
  // The limit is 65536 bytes including the line end: 65535 + LF fits, but 65535 + CR LF and 65536
  // + LF do not, and a last line without an end may be 65535 bytes but not 65536. A too-long line
  // ends the read with an error, so key a before it stays loaded and key b after it is never read.
  for (const auto& c : cases) {
    AuthorizedKeysManager m;
    // Calling loadKeysFromFile on a bare manager returns the Status directly instead of logging it
    // as a warning.
    Status st = m.loadKeysFromFile(dir.Write("keys", c.content));
    EXPECT_EQ(m.GetKeyCount(), c.keys) << c.name;
    EXPECT_EQ(!st, c.readError) << c.name;
    if (!st) {
      EXPECT_EQ(st.error().message.rfind("读取公钥文件失败: ", 0), 0u) << st.error().message;
    }
  }
}

TEST_F(AuthorizedKeysManagerTest, HomeDirectoryExpansion) {
  ClientKey a = GenerateClientKey(dir, "a");
  dir.Write("home/u/.ssh/authorized_keys", a.publicLine + "\n");
  ::setenv("HOME", (dir / "home/u").c_str(), 1);

  AuthorizedKeysManager fromHome;
  // A leading "~/" is replaced by HOME, here the temporary home holding the key.
  EXPECT_TRUE(fromHome.loadKeysFromFile("~/.ssh/authorized_keys"));
  EXPECT_EQ(fromHome.GetKeyCount(), 1u);

  // "~" alone and "~user" are names like any other, relative to the working directory.
  std::string cwd = std::filesystem::current_path();
  dir.Write("work/~", a.publicLine + "\n");
  // Relative names resolve against the working directory, so the test moves into work, where a
  // file literally named "~" exists.
  std::filesystem::current_path(dir / "work");
  AuthorizedKeysManager tilde;
  Status st = tilde.loadKeysFromFile("~");
  Status other = tilde.loadKeysFromFile("~u/.ssh/authorized_keys");
  // The directory is restored before any assertion, because a failing ASSERT returns early and
  // would leave later tests in the wrong directory.
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(st) << st.error().message;
  EXPECT_EQ(tilde.GetKeyCount(), 1u);
  ASSERT_FALSE(other);
  // The unexpanded path in the message shows that "~u" was not looked up as another user's home.
  EXPECT_EQ(other.error().message,
            "无法打开公钥文件: open ~u/.ssh/authorized_keys: No such file or directory");

  // Without HOME the account database names the home directory.
  ::unsetenv("HOME");
  // With HOME unset, the expected path is built from the current user's password entry.
  passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  AuthorizedKeysManager fromAccount;
  // A missing file name makes the expanded path appear in the open error.
  Status missing = fromAccount.loadKeysFromFile("~/brivane-no-such-file");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, std::string("无法打开公钥文件: open ") + pw->pw_dir +
                                         "/brivane-no-such-file: No such file or directory");
}

TEST_F(AuthorizedKeysManagerTest, IsEnabledLooksAtTheConfigurationOnly) {
  struct {
    std::vector<std::string> keys;
    std::string file;
    bool enabled;
  } cases[] = {
      {{}, "", false},
      {{""}, "", true}, // an entry, even an empty one, means keys are configured
      {{}, "/nonexistent", true},
      {{"not a key"}, "", true},
  };
  // IsEnabled is static and reads only GlobalConfig: any list entry or any non-empty file path
  // enables it, whether or not the keys parse or the file exists.
  for (const auto& c : cases) {
    GlobalConfig.Auth.AuthorizedKeys = c.keys;
    GlobalConfig.Auth.AuthorizedKeysFile = c.file;
    EXPECT_EQ(AuthorizedKeysManager::IsEnabled(), c.enabled)
        << c.keys.size() << " '" << c.file << "'";
  }
}

} // namespace
} // namespace brivane
