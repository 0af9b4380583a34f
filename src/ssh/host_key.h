#pragma once

#include "util/error.h"

#include <string>

namespace brivane {

// The server's host key as private-key text that the SSH library reads back
// (PEM or the OpenSSH form). The text never leaves src/ssh.
struct HostKey {
  std::string privateKey;
};

// Loads the key from security.host_key_file, or makes a new RSA-2048 key and
// saves it there (mode 600). An existing file that cannot be parsed is renamed
// aside to <path>.invalid (or .invalid.1, ...) so that no key is ever lost. Fails
// only when a new key cannot be made.
Result<HostKey> generateHostKey();

// Encodes a new RSA key of the given size as one PKCS#1 "RSA PRIVATE KEY" PEM block.
Result<std::string> generateRSAPrivateKeyPEM(int bits);

} // namespace brivane
