#include "util/child_process.h"

#include "util/format.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace brivane {
namespace {

using Clock = std::chrono::steady_clock;

std::string errnoText(int err) {
  return std::strerror(err);
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// "signal: killed", "signal: terminated": the signal's description in lower case.
std::string signalText(int sig) {
  const char* d = ::strsignal(sig);
  std::string s = d ? d : Sprintf("%d", sig);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return "signal: " + s;
}

std::string nameOf(const std::string& entry) {
  return entry.substr(0, entry.find('='));
}

// Owns posix_spawn's attribute and file-action objects for the length of one spawn.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

} // namespace

Result<std::string> LookPath(const std::string& name) {
  auto notFound = Error{Sprintf("%s: executable file not found", name)};
  if (name.empty()) return notFound;
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return name;
    return notFound;
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (true) {
    std::size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    // An empty element means the current directory.
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return notFound;
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e)
    env.emplace_back(*e);
  return env;
}

std::vector<std::string> MergeEnvironment(std::vector<std::string> base,
                                          const std::vector<std::string>& extra) {
  base.insert(base.end(), extra.begin(), extra.end());
  std::vector<std::string> out;
  out.reserve(base.size());
  for (std::size_t i = 0; i < base.size(); i++) {
    std::string name = nameOf(base[i]);
    bool overridden = std::any_of(base.begin() + static_cast<std::ptrdiff_t>(i) + 1, base.end(),
                                  [&](const std::string& later) { return nameOf(later) == name; });
    if (!overridden) out.push_back(std::move(base[i]));
  }
  return out;
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const std::string& program,
                                                          const std::vector<std::string>& args,
                                                          const std::vector<std::string>& env,
                                                          bool pipes) {
  auto fail = [&](int err) { return Error{Sprintf("启动 %s 失败: %s", program, errnoText(err))}; };

  // Writing to a child that has already exited must give EPIPE, not end the
  // whole process; the children get the default disposition back below.
  static std::once_flag ignorePipeSignal;
  std::call_once(ignorePipeSignal, [] { std::signal(SIGPIPE, SIG_IGN); });

  int in[2] = {-1, -1}, out[2] = {-1, -1};
  UniqueFd inRead, inWrite, outRead, outWrite;
  if (pipes) {
    if (::pipe2(in, O_CLOEXEC) != 0) return fail(errno);
    inRead.reset(in[0]);
    inWrite.reset(in[1]);
    if (::pipe2(out, O_CLOEXEC) != 0) return fail(errno);
    outRead.reset(out[0]);
    outWrite.reset(out[1]);
  }

  SpawnSetup setup;
  if (pipes) {
    posix_spawn_file_actions_adddup2(&setup.actions, inRead.get(), 0);
    posix_spawn_file_actions_adddup2(&setup.actions, outWrite.get(), 1);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);

  // A group of its own lets the close reach grandchildren (a package runner's
  // node process) and keeps a terminal's Ctrl+C from hitting the children before
  // the server has closed them in order. Signal state is reset because ignored
  // signals (our SIGPIPE) survive exec.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env)
    envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int err =
      ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (err != 0) return fail(err);

  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  // Without pidfd (old kernels) WaitExit polls instead.
  // (glibc's header declares pidfd_open without C linkage, so the raw call.)
  child->pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pipes) {
    child->stdin_ = std::move(inWrite);
    child->stdout_ = std::move(outRead);
  }
  return child;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !closed_) (void)Close();
}

bool ChildProcess::WaitExit(Clock::time_point deadline) {
  while (true) {
    siginfo_t info{};
    int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r == 0 && info.si_pid == pid_) return true;
    if (r != 0 && errno != EINTR) return true; // already reaped or not ours: nothing to wait for
    auto now = Clock::now();
    if (now >= deadline) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    if (pidfd_) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 10)));
    }
  }
}

void ChildProcess::killGroup(int sig) {
  // The leader is not reaped before this, so its pid (the group id) cannot have
  // been reused.
  if (::kill(-pid_, sig) != 0) ::kill(pid_, sig);
}

Status ChildProcess::reap() {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  pid_t pid = pid_;
  pid_ = -1;
  pidfd_.reset();
  if (r != pid) return Error{Sprintf("wait: %s", errnoText(errno))};
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Error{Sprintf("exit status %d", WEXITSTATUS(status))};
  }
  if (WIFSIGNALED(status)) return Error{signalText(WTERMSIG(status))};
  return Error{"unknown process status"};
}

Status ChildProcess::Close(const CloseDeadlines& d) {
  if (closed_) return closeResult_;
  closed_ = true;
  stdin_.reset();
  if (pid_ <= 0) return closeResult_;
  if (!WaitExit(Clock::now() + d.afterStdinClose)) {
    killGroup(SIGTERM);
    if (!WaitExit(Clock::now() + d.afterTerminate)) {
      killGroup(SIGKILL);
      if (!WaitExit(Clock::now() + d.afterKill)) {
        // Stuck in the kernel; a waiter reaps it whenever it finally goes.
        std::thread([pid = pid_] {
          int st;
          while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
          }
        }).detach();
        pid_ = -1;
        stdout_.reset();
        closeResult_ = Error{"unresponsive subprocess"};
        return closeResult_;
      }
    }
  }
  // Whatever the leader left behind in its group goes with it.
  killGroup(SIGKILL);
  closeResult_ = reap();
  stdout_.reset();
  return closeResult_;
}

Status RunWithTimeout(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  auto started = ChildProcess::Start(program, args, env, /*pipes=*/false);
  if (!started) return started.error();
  ChildProcess& child = **started;
  if (!child.WaitExit(deadline)) {
    child.killGroup(SIGKILL);
    if (!child.WaitExit(Clock::now() + std::chrono::seconds(5))) {
      return child.Close({std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                          std::chrono::milliseconds(0)});
    }
  }
  child.killGroup(SIGKILL);
  child.closed_ = true;
  child.closeResult_ = child.reap();
  return child.closeResult_;
}

} // namespace brivane
