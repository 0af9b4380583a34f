#pragma once
// Checks on child processes for tests of code that starts them: whether a pid
// is still alive, the children of this process, pid files written by fixtures,
// and a scratch directory.

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/types.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace brivane::testing {

// Whether a process of that pid exists and is not a zombie.
inline bool ProcessAlive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string content((std::istreambuf_iterator<char>(stat)), {});
  auto close = content.rfind(')');
  return close != std::string::npos && close + 2 < content.size() && content[close + 2] != 'Z';
}

// Waits (with a guard) until the process is gone: an orphan killed with its
// group is reaped by init a moment later, not at once.
inline bool WaitGone(pid_t pid, std::chrono::seconds guard = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + guard;
  while (ProcessAlive(pid)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The pids a fixture appended to its pid file, one a line.
inline std::vector<pid_t> ReadPids(const std::string& path) {
  std::vector<pid_t> pids;
  std::ifstream in(path);
  for (long p; in >> p;)
    pids.push_back(static_cast<pid_t>(p));
  return pids;
}

// Child processes of this process that still exist (zombies included). The
// kernel files each child under the thread that started it, so every thread's
// list is read.
inline std::vector<pid_t> OwnChildren() {
  std::vector<pid_t> out;
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return out;
  while (dirent* e = ::readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream children(std::string("/proc/self/task/") + e->d_name + "/children");
    for (long p; children >> p;)
      out.push_back(static_cast<pid_t>(p));
  }
  ::closedir(tasks);
  return out;
}

// A fresh directory under the system's temporary directory, removed at the end.
class TempDir {
public:
  TempDir() {
    std::string tmpl = "/tmp/brivane-mcp-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~TempDir() { [[maybe_unused]] int r = std::system(("rm -rf '" + path_ + "'").c_str()); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

private:
  std::string path_;
};

} // namespace brivane::testing
