#pragma once
// Helpers of the MCP tests: the log read back through a pipe, where the npm
// packages and fixture servers are, and checks on child processes.

#include "support/processes.h"
#include "util/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace brivane::testing {

inline const std::string kSourceDir = BRIVANE_SOURCE_DIR;
inline const std::string kNodeModules = kSourceDir + "/tests/node_modules/@modelcontextprotocol/";
inline const std::string kFixtures = kSourceDir + "/tests/fixtures/mcp/";

inline std::vector<std::string> EverythingCommand() {
  return {"node", kNodeModules + "server-everything/dist/index.js"};
}
inline std::vector<std::string> FilesystemCommand(const std::string& dir) {
  return {"node", kNodeModules + "server-filesystem/dist/index.js", dir};
}
inline std::vector<std::string> FixtureCommand(const std::string& script,
                                               std::vector<std::string> args = {}) {
  std::vector<std::string> cmd = {"node", kFixtures + script};
  cmd.insert(cmd.end(), args.begin(), args.end());
  return cmd;
}

// The npm packages are installed by scripts/npm-deps.sh; without them the tests
// that need real servers cannot run at all, which is a failure, not a skip.
inline void RequireNodeModules() {
  struct stat st;
  ASSERT_EQ(::stat((kNodeModules + "server-everything/dist/index.js").c_str(), &st), 0)
      << "run scripts/npm-deps.sh first";
}

// Points the logger at a pipe for the life of the object and collects what it
// writes.
class LogCapture {
public:
  LogCapture() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    readFd_ = fds[0];
    writeFd_ = fds[1];
    SetLogFd(writeFd_);
    reader_ = std::thread([this] {
      char buf[4096];
      while (true) {
        ssize_t n = ::read(readFd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        text_.append(buf, static_cast<std::size_t>(n));
        cv_.notify_all();
      }
    });
  }
  ~LogCapture() {
    SetLogFd(2);
    ::close(writeFd_);
    reader_.join();
    ::close(readFd_);
    if (::testing::Test::HasFailure())
      std::fprintf(stderr, "--- captured log ---\n%s", text_.c_str());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged before the call: a marker written behind it shows when
  // the reader has caught up.
  std::string Text() const {
    std::string marker = "\x01sync " + std::to_string(++syncs_) + "\n";
    [[maybe_unused]] auto n = ::write(writeFd_, marker.data(), marker.size());
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return text_.find(marker) != std::string::npos; });
    text_.erase(text_.find(marker), marker.size());
    return text_;
  }
  // The logged lines without their date and time.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::istringstream in(Text());
    for (std::string line; std::getline(in, line);) {
      out.push_back(line.size() >= 20 ? line.substr(20) : line);
    }
    return out;
  }
  bool Contains(const std::string& s) const { return Text().find(s) != std::string::npos; }
  std::size_t Count(const std::string& s) const {
    std::string t = Text();
    std::size_t n = 0;
    for (auto p = t.find(s); p != std::string::npos; p = t.find(s, p + 1))
      n++;
    return n;
  }
  // Waits until s has been logged at least `times` times; false at the guard.
  bool WaitFor(const std::string& s, std::size_t times = 1,
               std::chrono::milliseconds guard = std::chrono::seconds(60)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, guard, [&] {
      std::size_t n = 0;
      for (auto p = text_.find(s); p != std::string::npos; p = text_.find(s, p + 1))
        n++;
      return n >= times;
    });
  }

private:
  int readFd_ = -1, writeFd_ = -1;
  mutable std::atomic<int> syncs_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::string text_;
  std::thread reader_;
};

} // namespace brivane::testing
