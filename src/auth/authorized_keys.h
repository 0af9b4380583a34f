#pragma once

#include "util/error.h"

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

// Parses one authorised-keys line: type, base64 blob, optional comment. Lines
// with options in front do not parse.
Result<PublicKey> ParseAuthorizedKeyLine(std::string_view line);

// The keys users may log in with; built once at start, read-only afterwards.
class AuthorizedKeysManager {
public:
  bool VerifyPublicKey(const PublicKey& key) const;
  std::size_t GetKeyCount() const { return keys.size(); }
  static bool IsEnabled();

  Status addKeyFromString(std::string_view line);
  Status loadKeysFromFile(const std::string& path);

private:
  std::vector<PublicKey> keys;
};

// Loads the inline keys and the key file named by the configuration, logging
// every line it cannot use. Never fails.
std::unique_ptr<AuthorizedKeysManager> NewAuthorizedKeysManager();

} // namespace brivane
