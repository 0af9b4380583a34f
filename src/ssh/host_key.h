#pragma once

#include "util/error.h"

#include <memory>
#include <string>

struct ssh_key_struct;

namespace brivane {

struct SshKeyFree {
  void operator()(ssh_key_struct* key) const;
};

// The server's host key: its private-key text (PEM or the OpenSSH form) and the
// SSH library's parsed form of it, so it is parsed once. Neither leaves src/ssh.
struct HostKey {
  std::string privateKey;
  std::unique_ptr<ssh_key_struct, SshKeyFree> key;
};

// Loads the key from security.host_key_file, or makes a new RSA-2048 key and
// saves it there (mode 600). An existing file that cannot be parsed is renamed
// aside to <path>.invalid (or .invalid.1, ...) so that no key is ever lost. Fails
// only when a new key cannot be made.
Result<HostKey> generateHostKey();

// Encodes a new RSA key of the given size as one PKCS#1 "RSA PRIVATE KEY" PEM block.
Result<std::string> generateRSAPrivateKeyPEM(int bits);

} // namespace brivane
