#pragma once

#include "util/error.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brivane {

// A public key as the SSH protocol carries it: the type name and the wire blob.
struct PublicKey {
  std::string type;
  std::string blob;
};

// Parses one authorised-keys line: type, base64 blob, optional comment. The blob
// must decode, name the same type and have the structure of that type. Lines
// with options in front do not parse. The error is the cause alone; callers wrap
// it.
Result<PublicKey> ParseAuthorizedKeyLine(std::string_view line);

// The keys users may log in with; built once at start, read-only afterwards.
class AuthorizedKeysManager {
public:
  bool VerifyPublicKey(const PublicKey& key) const;
  std::size_t GetKeyCount() const { return keys.size(); }
  // Whether keys are configured at all, whatever could be loaded.
  static bool IsEnabled();

  // "解析公钥失败: %v"
  Status addKeyFromString(std::string_view line);
  // Adds every usable line of the file, logging the others; fails with
  // "无法获取用户主目录: %v", "无法打开公钥文件: %v" or "读取公钥文件失败: %v"
  // (keys before a read failure stay added).
  Status loadKeysFromFile(const std::string& path);

private:
  std::vector<PublicKey> keys;
};

// Loads the inline keys and the key file named by the configuration, logging
// every line it cannot use. Never fails.
std::unique_ptr<AuthorizedKeysManager> NewAuthorizedKeysManager();

} // namespace brivane
