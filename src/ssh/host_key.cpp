/*
 * Loads the server's host key from the configured file, or makes a fresh RSA key, and returns both
 * its text and libssh's parsed form. generateHostKey reads the file and parses it with libssh. If
 * that fails, it has OpenSSL produce a PKCS#1 PEM, parses that text through the same parser, moves
 * an unparseable old file aside, and then writes the new key. Failures travel as Result or Status
 * values whose messages follow the pattern "op path: reason". The order of moveAside before
 * writeKeyFile matters, because the write truncates the path.
 */
#include "ssh/host_key.h"

#include "config/config.h"
#include "util/handles.h"
#include "util/log.h"

#include <libssh/libssh.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace brivane {
namespace {

using SshKey = std::unique_ptr<ssh_key_struct, SshKeyFree>;
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;

// Never asks for a pass phrase: without this callback an encrypted PEM key makes
// OpenSSL prompt on the terminal and block the start.
int refusePassphrase(const char*, char*, size_t, int, int, void*) {
  return -1;
}

// Lowercases only the first ASCII letter of strerror's text, so "No such file or directory"
// becomes "no such file or directory" and fits inside the composed messages.
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Reports only the oldest queued OpenSSL error and then empties the thread's queue, so a later
// call never shows a stale code; with nothing queued the result is just `what`.
std::string opensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// An empty readable file is not an error here: it yields "", which parsePrivateKey then rejects
// with "no key found", so generateHostKey marks it unreadable and replaces it.
Result<std::string> readWholeFile(const std::string& path) {
  if (path.empty()) return Error{"open : no such file or directory"};
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error{"open " + path + ": " + errnoText(errno)};
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return Error{"read " + path + ": " + errnoText(errno)};
  return out.str();
}

Result<SshKey> parsePrivateKey(const std::string& text) {
  // Both PEM blocks and the OpenSSH form start with this marker, so text without it is rejected
  // before libssh sees it.
  if (text.find("-----BEGIN ") == std::string::npos) return Error{"ssh: no key found"};
  ssh_key raw = nullptr;
  // A null pass phrase plus the refusing callback makes an encrypted key fail at once; raw is
  // wrapped right away so a key set despite a failure code is still freed.
  int rc = ssh_pki_import_privkey_base64(text.c_str(), nullptr, refusePassphrase, nullptr, &raw);
  SshKey key(raw);
  if (rc != SSH_OK || !key) {
    // The ENCRYPTED text only chooses the error message; parsing has already failed either way.
    if (text.find("ENCRYPTED") != std::string::npos ||
        text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos) {
      return Error{"ssh: this private key is passphrase protected"};
    }
    return Error{"ssh: cannot parse the private key"};
  }
  // A block that parses but carries only public material is refused, since the server must sign
  // with it.
  if (!ssh_key_is_private(key.get())) return Error{"ssh: not a private key"};
  return key;
}

// Writes the whole text; mode 600 when the file is created, an existing file
// keeps its mode.
Status writeKeyFile(const std::string& path, const std::string& text) {
  if (path.empty()) return Error{"open : no such file or directory"};
  // O_TRUNC overwrites an existing file from the start; 0600, further reduced by umask, applies
  // only when the file is created.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return Error{"open " + path + ": " + errnoText(errno)};
  std::size_t done = 0;
  // Short writes resume at the offset already written, and EINTR retries the same chunk.
  while (done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{"write " + path + ": " + errnoText(errno)};
    }
    done += static_cast<std::size_t>(n);
  }
  // release() keeps UniqueFd from closing a second time, and a failing close is reported because
  // delayed write errors can surface there.
  if (::close(fd.release()) != 0) return Error{"close " + path + ": " + errnoText(errno)};
  return {};
}

// Keeps an unreadable key file instead of overwriting it: an administrator may
// have put a key there that only needs its pass phrase removed.
void moveAside(const std::string& path) {
  // Example: if key.invalid and key.invalid.1 exist, the loop settles on key.invalid.2; lstat
  // counts even a dangling symlink as taken.
  std::string target = path + ".invalid";
  struct stat st;
  for (int i = 1; ::lstat(target.c_str(), &st) == 0; i++) {
    target = path + ".invalid." + std::to_string(i);
  }
  // A failed rename is only logged and not returned, so the caller goes on and writes the new key.
  if (::rename(path.c_str(), target.c_str()) != 0) {
    Logf("警告：无法移走无法解析的主机密钥文件 %s: %v", path, errnoText(errno));
    return;
  }
  Logf("无法解析的主机密钥文件已移至 %s", target);
}

} // namespace

// Defined here so that host_key.h needs no libssh include.
void SshKeyFree::operator()(ssh_key_struct* key) const {
  ssh_key_free(key);
}

Result<std::string> generateRSAPrivateKeyPEM(int bits) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0) {
    return Error{opensslError("rsa key generation setup")};
  }
  // OpenSSL's default public exponent is 65537 (RSA_F4).
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &raw) <= 0) return Error{opensslError("rsa key generation")};
  Pkey pkey(raw);
  // A memory BIO collects the PEM in RAM; nothing touches disk here.
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio) return Error{opensslError("bio")};
  // The "traditional" writer gives PKCS#1 ("RSA PRIVATE KEY"); PEM_write_bio_PrivateKey
  // would give PKCS#8.
  if (PEM_write_bio_PrivateKey_traditional(bio.get(), pkey.get(), nullptr, nullptr, 0, nullptr,
                                           nullptr) != 1) {
    return Error{opensslError("pem encoding")};
  }
  char* data = nullptr;
  // The pointer refers to the BIO's own buffer and dies with bio, so the bytes are copied into a
  // string before returning.
  long len = BIO_get_mem_data(bio.get(), &data);
  if (len <= 0 || !data) return Error{"pem encoding: empty output"};
  return std::string(data, static_cast<std::size_t>(len));
}

// unreadableFile is set only when the file was read but did not parse; a missing file just leads
// to a new key written at path.
Result<HostKey> generateHostKey() {
  const std::string& path = GlobalConfig.Security.HostKeyFile;
  bool unreadableFile = false;
  if (auto content = readWholeFile(path)) {
    auto parsed = parsePrivateKey(*content);
    if (parsed) {
      LogLine("已加载现有主机密钥");
      return HostKey{std::move(*content), std::move(*parsed)};
    }
    Logf("无法解析现有密钥文件，将生成新密钥: %v", parsed.error());
    unreadableFile = true;
  }

  auto pem = generateRSAPrivateKeyPEM(2048);
  if (!pem) return pem.error();
  // Parsing the fresh PEM through the same function keeps the returned text and libssh key
  // consistent, and a failure here fails the whole call.
  auto parsed = parsePrivateKey(*pem);
  if (!parsed) return parsed.error();

  if (unreadableFile) moveAside(path);
  // A failed save is only logged; the key still serves this run, so the next start will generate
  // yet another key.
  if (Status saved = writeKeyFile(path, *pem); !saved) {
    Logf("警告：无法保存主机密钥: %v", saved.error());
  } else {
    LogLine("已生成并保存新的主机密钥");
  }
  return HostKey{std::move(*pem), std::move(*parsed)};
}

} // namespace brivane
