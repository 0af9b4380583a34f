#include "util/log.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <unistd.h>

namespace brivane {

namespace {
std::atomic<int> logFd{2};
std::mutex logMu;

void writeAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    off += static_cast<std::size_t>(n);
  }
}
} // namespace

void SetLogFd(int fd) {
  logFd.store(fd);
}

void LogLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char prefix[96];
  std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = prefix;
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  // One write per line under a lock: lines from many threads never interleave.
  std::lock_guard lock(logMu);
  writeAll(logFd.load(), line);
}

void FatalLine(std::string_view text) {
  LogLine(text);
  // Like Go's log.Fatal: no destructors run while other threads may still work.
  std::fflush(stdout);
  std::_Exit(1);
}

} // namespace brivane
