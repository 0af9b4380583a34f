#pragma once
// The SSH server run inside the test process with a session handler of the
// test's choosing, so tests can drive a channel directly; the client is the
// real OpenSSH client (support/server_harness.h).

#include "config/config.h"
#include "ssh/server.h"
#include "support/server_harness.h"
#include "util/log.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

namespace brivane::testing {

// Collects everything the logger writes, for the whole test binary.
class LogCapture {
public:
  static LogCapture& Get() {
    static LogCapture* capture = new LogCapture(); // never destroyed: threads may still log
    return *capture;
  }

  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  std::size_t Mark() {
    std::lock_guard lock(mu_);
    return text_.size();
  }
  // Text logged since mark.
  std::string Since(std::size_t mark) {
    std::lock_guard lock(mu_);
    return mark < text_.size() ? text_.substr(mark) : "";
  }
  bool WaitFor(std::string_view needle, std::size_t mark = 0, Millis timeout = kGuardTimeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      return mark <= text_.size() && text_.find(needle, mark) != std::string::npos;
    });
  }

private:
  LogCapture() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    SetLogFd(fds[1]);
    std::thread([this, fd = fds[0]] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return;
        {
          std::lock_guard lock(mu_);
          text_.append(buf, static_cast<std::size_t>(n));
        }
        cv_.notify_all();
        // Echo, so a failing test shows what the server said.
        [[maybe_unused]] auto w = ::write(2, buf, static_cast<std::size_t>(n));
      }
    }).detach();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

// One host key for the whole binary: RSA generation costs a start each time.
inline const std::string& SharedHostKeyPath() {
  static TempDir* dir = new TempDir();
  static const std::string path = *dir / "host_key.pem";
  return path;
}

struct InProcessOptions {
  std::string password{};
  std::vector<std::string> authorizedKeys{};
  std::string authorizedKeysFile{};
  std::string hostKeyFile{}; // empty: the shared key
};

class InProcessServer {
public:
  InProcessServer(SessionHandler handler, InProcessOptions opts = {}) : port_(PickFreePort()) {
    LogCapture::Get();
    GlobalConfig = Config{};
    GlobalConfig.Server.Port = std::to_string(port_);
    GlobalConfig.Security.HostKeyFile =
        opts.hostKeyFile.empty() ? SharedHostKeyPath() : opts.hostKeyFile;
    GlobalConfig.Auth.Password = opts.password;
    GlobalConfig.Auth.AuthorizedKeys = opts.authorizedKeys;
    GlobalConfig.Auth.AuthorizedKeysFile = opts.authorizedKeysFile;
    std::size_t mark = LogCapture::Get().Mark();
    SetSessionHandler(std::move(handler));
    auto server = NewServer();
    if (!server) {
      ADD_FAILURE() << "NewServer: " << server.error().message;
      return;
    }
    server_ = std::move(server.value());
    thread_ = std::thread([this] { startStatus_ = server_->Start(); });
    ready_ =
        LogCapture::Get().WaitFor("Connect with: ssh localhost -p " + std::to_string(port_), mark);
    EXPECT_TRUE(ready_) << "server did not start";
  }
  ~InProcessServer() {
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
  }

  bool Ready() const { return ready_; }
  int Port() const { return port_; }
  const TempDir& Dir() const { return dir_; }
  SshClient Ssh() const { return SshClient(dir_, port_); }
  SshResult RunSsh(const SshOptions& o) const { return Ssh().Run(o); }

private:
  TempDir dir_;
  int port_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  Status startStatus_;
  bool ready_ = false;
};

// Reads the channel to its end.
inline std::string ReadAll(SessionChannel& ch) {
  std::string out;
  char buf[4096];
  while (auto n = ch.Read(buf))
    out.append(buf, *n);
  return out;
}

} // namespace brivane::testing
