#pragma once

#include "util/error.h"
#include "util/handles.h"

#include <chrono>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace brivane {

// Finds a program the way the launcher will: a name without a slash is looked
// up along PATH, a name with one is taken as a file. Returns the path of an
// executable regular file, or an error.
Result<std::string> LookPath(const std::string& name);

// The environment of this process as "NAME=value" entries.
std::vector<std::string> CurrentEnvironment();

// base followed by extra; where a name occurs twice the later entry wins and the
// earlier one is dropped (getenv would otherwise see the first).
std::vector<std::string> MergeEnvironment(std::vector<std::string> base,
                                          const std::vector<std::string>& extra);

// Deadlines of ChildProcess::Close: after closing stdin, after SIGTERM, after SIGKILL.
struct CloseDeadlines {
  std::chrono::milliseconds afterStdinClose{5000};
  std::chrono::milliseconds afterTerminate{5000};
  std::chrono::milliseconds afterKill{5000};
};

// A child started with posix_spawnp in a process group of its own. Its stdin and
// stdout are close-on-exec pipes held here; its stderr goes to /dev/null. The
// object always ends and reaps its child: the destructor closes it if Close was
// not called, so neither a zombie nor an orphan of its group is left behind.
class ChildProcess {
public:
  // program is found along PATH when it has no slash; env is the complete
  // environment of the child. With pipes false, stdin and stdout are /dev/null.
  static Result<std::unique_ptr<ChildProcess>> Start(const std::string& program,
                                                     const std::vector<std::string>& args,
                                                     const std::vector<std::string>& env,
                                                     bool pipes = true);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Our ends of the pipes (invalid when started without pipes). The stdout end
  // may be taken by a reader with release().
  UniqueFd& stdinFd() { return stdin_; }
  UniqueFd& stdoutFd() { return stdout_; }

  // Waits until the child has exited (true) or the deadline passed (false).
  // The child is not reaped, so its pid stays reserved until Close.
  bool WaitExit(std::chrono::steady_clock::time_point deadline);

  // Closes stdin and waits; then SIGTERM to the group and waits; then SIGKILL and
  // waits; reaps. Remaining members of the child's group are killed before the
  // reap. Returns an error when the end was not clean ("exit status N",
  // "signal: killed") or "unresponsive subprocess" when even SIGKILL did not end
  // it within its deadline. A second call returns the first result.
  Status Close(const CloseDeadlines& deadlines = {});

private:
  friend Status RunWithTimeout(const std::string&, const std::vector<std::string>&,
                               const std::vector<std::string>&, std::chrono::milliseconds);
  ChildProcess() = default;
  void killGroup(int sig);
  Status reap();

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  bool closed_ = false;
  Status closeResult_;
};

// Runs a program with stdin, stdout and stderr on /dev/null and waits for it at
// most timeout, measured from the start; past it the child's group is killed.
// Success only for exit status 0.
Status RunWithTimeout(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, std::chrono::milliseconds timeout);

} // namespace brivane
