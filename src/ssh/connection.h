#pragma once

#include "auth/authorized_keys.h"
#include "ssh/channel.h"
#include "ssh/server.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

struct ssh_session_struct;

namespace brivane {

enum class AuthMode { PasswordAndKey, PasswordOnly, KeyOnly, None };

struct ConnectionSettings {
  AuthMode mode = AuthMode::None;
  std::string password;
  std::shared_ptr<const AuthorizedKeysManager> keys; // absent when none are configured
  SessionHandler handler;
  SshChannel::Limits limits;
  // A connection not authenticated this long after it was accepted is closed
  // (OpenSSH's default LoginGraceTime).
  std::chrono::seconds loginGrace{120};
  int maxAuthTries = 6;
};

// Serves one accepted connection on the calling thread (the connection's I/O
// thread) until it ends: key exchange, authentication, channels. Takes
// ownership of the session. Returns after every session thread it started has
// been joined and every resource freed.
// beforeClose runs just before the socket is closed (the server forgets the
// descriptor there, so Stop never shuts down a reused one).
void serveConnection(ssh_session_struct* session, std::string peer,
                     const ConnectionSettings& settings, const std::function<void()>& beforeClose);

} // namespace brivane
