#include "auth/authorized_keys.h"

#include "config/config.h"
#include "util/format.h"
#include "util/handles.h"
#include "util/log.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <pwd.h>
#include <unistd.h>

namespace brivane {
namespace {

// Longest line of a key file, its line end included. Real key lines are far
// shorter (an RSA-16384 key is about 2.8 KB); the cap bounds what one line of a
// damaged or hostile file can make us hold.
constexpr std::size_t kMaxLineBytes = 64 * 1024;

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back()))
    s.remove_suffix(1);
  return s;
}

// Next field separated by blanks or tabs; empty at the end of the line.
std::string_view nextField(std::string_view& rest) {
  while (!rest.empty() && isBlank(rest.front()))
    rest.remove_prefix(1);
  std::size_t end = 0;
  while (end < rest.size() && !isBlank(rest[end]))
    ++end;
  std::string_view field = rest.substr(0, end);
  rest.remove_prefix(end);
  return field;
}

// Standard base64 with padding, as OpenSSH writes key lines; anything else
// (other alphabets, missing padding, stray characters) is refused.
std::optional<std::string> decodeBase64(std::string_view in) {
  if (in.empty() || in.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    bool last = i + 4 == in.size();
    int pad = 0;
    if (last && in[i + 3] == '=') pad = in[i + 2] == '=' ? 2 : 1;
    std::uint32_t group = 0;
    for (int j = 0; j < 4; ++j) {
      int v = j >= 4 - pad ? 0 : value(in[i + static_cast<std::size_t>(j)]);
      if (v < 0) return std::nullopt;
      group = group << 6 | static_cast<std::uint32_t>(v);
    }
    // Bits under the padding must be zero, so that one blob has one spelling.
    if ((pad == 1 && (group & 0xff) != 0) || (pad == 2 && (group & 0xffff) != 0)) {
      return std::nullopt;
    }
    out += static_cast<char>(group >> 16 & 0xff);
    if (pad < 2) out += static_cast<char>(group >> 8 & 0xff);
    if (pad < 1) out += static_cast<char>(group & 0xff);
  }
  return out;
}

// Reader of the SSH wire encoding (RFC 4251 section 5).
class WireReader {
public:
  explicit WireReader(std::string_view data) : rest_(data) {}

  std::optional<std::string_view> String() {
    if (rest_.size() < 4) return std::nullopt;
    std::uint32_t len = 0;
    for (int i = 0; i < 4; ++i) {
      len = len << 8 | static_cast<unsigned char>(rest_[static_cast<std::size_t>(i)]);
    }
    rest_.remove_prefix(4);
    if (len > rest_.size()) return std::nullopt;
    std::string_view s = rest_.substr(0, len);
    rest_.remove_prefix(len);
    return s;
  }

  // A positive multiple-precision integer.
  std::optional<std::string_view> PositiveMpint() {
    auto s = String();
    if (!s || s->empty() || (static_cast<unsigned char>(s->front()) & 0x80) != 0) {
      return std::nullopt;
    }
    return s;
  }

  bool AtEnd() const { return rest_.empty(); }

private:
  std::string_view rest_;
};

struct KeyType {
  std::string_view name;
  enum class Shape { Rsa, Ed25519, Ecdsa, SkEcdsa, SkEd25519 } shape;
  std::string_view curve;     // ECDSA kinds: the curve name inside the blob
  std::size_t pointBytes = 0; // ECDSA kinds: an uncompressed point, 0x04 || X || Y
};

// The key types users log in with. Security-key (FIDO) types are accepted by
// their structure; whether a login with them works is up to the SSH library.
// DSA and certificates are not accepted: current clients no longer offer the
// former, and nothing here checks a certificate's signer.
constexpr std::array kKeyTypes = {
    KeyType{"ssh-ed25519", KeyType::Shape::Ed25519, "", 0},
    KeyType{"ssh-rsa", KeyType::Shape::Rsa, "", 0},
    KeyType{"ecdsa-sha2-nistp256", KeyType::Shape::Ecdsa, "nistp256", 65},
    KeyType{"ecdsa-sha2-nistp384", KeyType::Shape::Ecdsa, "nistp384", 97},
    KeyType{"ecdsa-sha2-nistp521", KeyType::Shape::Ecdsa, "nistp521", 133},
    KeyType{"sk-ssh-ed25519@openssh.com", KeyType::Shape::SkEd25519, "", 0},
    KeyType{"sk-ecdsa-sha2-nistp256@openssh.com", KeyType::Shape::SkEcdsa, "nistp256", 65},
};

const KeyType* findKeyType(std::string_view name) {
  for (const auto& t : kKeyTypes) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

bool isPoint(std::optional<std::string_view> p, std::size_t bytes) {
  return p && p->size() == bytes && p->front() == '\x04';
}

// Whether the blob after its type name has exactly the fields of the type.
bool hasShape(const KeyType& t, WireReader& r) {
  switch (t.shape) {
  case KeyType::Shape::Rsa: {
    auto e = r.PositiveMpint();
    auto n = r.PositiveMpint();
    if (!e || !n) return false;
    // An exponent of at most 24 bits, odd and at least 3: all that RSA
    // verification accepts in practice.
    if (e->size() > 3) return false;
    std::uint32_t value = 0;
    for (char c : *e)
      value = value << 8 | static_cast<unsigned char>(c);
    return value >= 3 && value % 2 == 1;
  }
  case KeyType::Shape::Ed25519: {
    auto pk = r.String();
    return pk && pk->size() == 32;
  }
  case KeyType::Shape::Ecdsa:
  case KeyType::Shape::SkEcdsa: {
    auto curve = r.String();
    if (!curve || *curve != t.curve || !isPoint(r.String(), t.pointBytes)) return false;
    return t.shape == KeyType::Shape::Ecdsa || r.String().has_value();
  }
  case KeyType::Shape::SkEd25519: {
    auto pk = r.String();
    auto application = r.String();
    return pk && pk->size() == 32 && application;
  }
  }
  return false;
}

Result<std::string> homeDirectory() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  passwd pw{};
  passwd* found = nullptr;
  std::string buf(16384, '\0');
  int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
  if (rc == 0 && found && found->pw_dir && *found->pw_dir) return std::string(found->pw_dir);
  std::string cause = rc != 0 ? std::strerror(rc) : "没有当前用户的账户信息";
  return Error{Sprintf("$HOME 未设置，且无法查询用户 %d: %s", ::getuid(), cause)};
}

} // namespace

Result<PublicKey> ParseAuthorizedKeyLine(std::string_view line) {
  std::string_view rest = trim(line);
  std::string_view typeName = nextField(rest);
  if (typeName.empty()) return Error{"没有公钥"};
  const KeyType* type = findKeyType(typeName);
  if (!type) {
    // A line with options ("from=...", "no-pty ssh-ed25519 AAAA...") puts them
    // before the key type; such restrictions cannot be honoured, so the line is
    // refused rather than read as an unrestricted key.
    for (std::string_view f = nextField(rest); !f.empty(); f = nextField(rest)) {
      if (findKeyType(f)) return Error{"不支持带选项的公钥行"};
    }
    return Error{Sprintf("不支持的公钥类型 %q", typeName)};
  }
  std::string_view encoded = nextField(rest);
  if (encoded.empty()) return Error{Sprintf("%s 公钥缺少密钥数据", typeName)};
  std::optional<std::string> blob = decodeBase64(encoded);
  if (!blob) return Error{Sprintf("%s 公钥的密钥数据不是有效的 base64", typeName)};
  WireReader reader(*blob);
  std::optional<std::string_view> inner = reader.String();
  if (!inner) return Error{Sprintf("%s 公钥的密钥数据格式错误", typeName)};
  if (*inner != typeName) {
    return Error{Sprintf("密钥数据的类型 %q 与行首的类型 %q 不符", *inner, typeName)};
  }
  if (!hasShape(*type, reader)) return Error{Sprintf("%s 公钥的密钥数据格式错误", typeName)};
  if (!reader.AtEnd()) return Error{Sprintf("%s 公钥的密钥数据末尾有多余字节", typeName)};
  // Whatever follows is the comment, which is not kept.
  return PublicKey{std::string(typeName), std::move(*blob)};
}

bool AuthorizedKeysManager::VerifyPublicKey(const PublicKey& key) const {
  for (const auto& k : keys) {
    if (k.type == key.type && k.blob == key.blob) return true;
  }
  return false;
}

bool AuthorizedKeysManager::IsEnabled() {
  return !GlobalConfig.Auth.AuthorizedKeys.empty() || !GlobalConfig.Auth.AuthorizedKeysFile.empty();
}

Status AuthorizedKeysManager::addKeyFromString(std::string_view line) {
  Result<PublicKey> key = ParseAuthorizedKeyLine(line);
  if (!key) return Error{Sprintf("解析公钥失败: %v", key.error())};
  keys.push_back(std::move(key.value()));
  return {};
}

Status AuthorizedKeysManager::loadKeysFromFile(const std::string& configured) {
  std::string path = configured;
  // Only "~/" is the home directory; "~" alone or "~user" are names like any other.
  if (path.rfind("~/", 0) == 0) {
    Result<std::string> home = homeDirectory();
    if (!home) return Error{Sprintf("无法获取用户主目录: %v", home.error())};
    path = home.value() + path.substr(1);
  }

  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Error{Sprintf("无法打开公钥文件: open %s: %s", path, std::strerror(errno))};

  int lineNumber = 0;
  auto handleLine = [&](std::string_view line) {
    ++lineNumber;
    std::string_view text = trim(line);
    if (text.empty() || text.front() == '#') return;
    if (Status st = addKeyFromString(text); !st) {
      Logf("警告：公钥文件第 %d 行解析失败: %v", lineNumber, st.error());
    }
  };
  auto tooLong = [&] {
    return Error{Sprintf("读取公钥文件失败: 第 %d 行超过 %d 字节", lineNumber + 1, kMaxLineBytes)};
  };

  std::string pending;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{Sprintf("读取公钥文件失败: read %s: %s", path, std::strerror(errno))};
    if (n == 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      // The line end counts towards the limit.
      if (nl - start + 1 > kMaxLineBytes) return tooLong();
      handleLine(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
    // A line without its end yet that already fills the limit cannot fit.
    if (pending.size() >= kMaxLineBytes) return tooLong();
  }
  if (!pending.empty()) handleLine(pending);
  return {};
}

std::unique_ptr<AuthorizedKeysManager> NewAuthorizedKeysManager() {
  auto manager = std::make_unique<AuthorizedKeysManager>();
  for (const std::string& entry : GlobalConfig.Auth.AuthorizedKeys) {
    std::string_view line = trim(entry);
    if (line.empty()) continue;
    if (Status st = manager->addKeyFromString(line); !st) {
      Logf("警告：无法解析公钥: %v", st.error());
    }
  }
  const std::string& file = GlobalConfig.Auth.AuthorizedKeysFile;
  if (!file.empty()) {
    if (Status st = manager->loadKeysFromFile(file); !st) {
      Logf("警告：无法加载公钥文件 %s: %v", file, st.error());
    }
  }
  Logf("SSH公钥管理器初始化完成，共加载 %d 个公钥", manager->GetKeyCount());
  return manager;
}

} // namespace brivane
