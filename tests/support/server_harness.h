#pragma once
// Test harness for the real binary and the real OpenSSH client: a temporary
// directory, a child process whose output is collected by a reader thread, the
// server started on a free loopback port, and ssh runs against it.
//
// Typical use:
//   ServerHarness server({.yaml = "auth:\n  password: \"pw\"\n"});
//   ASSERT_TRUE(server.WaitReady());
//   SshResult r = server.RunSsh({.args = {"hello"}, .password = "pw"});

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace brivane::testing {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// Generous guard for anything that waits on the server: the machine is shared
// and slow at times, and a passing test never waits this long.
inline constexpr Millis kGuardTimeout = 60s;

// A fresh directory under the system temp dir, removed with everything in it.
class TempDir {
public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "brivane-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    }
    path_ = tmpl;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // Writes a file inside the directory (name may contain sub-directories) and
  // returns its full path.
  std::string Write(const std::string& name, const std::string& content, mode_t mode = 0644) const {
    std::string full = *this / name;
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    // Close-on-exec, so a child forked meanwhile by another thread cannot hold the
    // file open for writing (which makes executing it fail with ETXTBSY).
    int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
      ADD_FAILURE() << "open " << full << ": " << std::strerror(errno);
      return full;
    }
    for (std::size_t off = 0; off < content.size();) {
      ssize_t n = ::write(fd, content.data() + off, content.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ADD_FAILURE() << "write " << full << ": " << std::strerror(errno);
        break;
      }
      off += static_cast<std::size_t>(n);
    }
    ::close(fd);
    ::chmod(full.c_str(), mode);
    return full;
  }

private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A loopback TCP port that was free a moment ago: bind port 0, read it, close.
inline int PickFreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) ::close(fd);
  if (port == 0) ADD_FAILURE() << "could not pick a free port";
  return port;
}

// Quotes a text as a YAML double-quoted scalar.
inline std::string YamlQuote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      out += c;
    }
  }
  return out + "\"";
}

struct ProcessOptions {
  std::vector<std::string> argv{}; // argv[0] is the program (searched in PATH)
  std::string cwd{};               // empty: the test's working directory
  std::vector<std::pair<std::string, std::string>>
      env{}; // set (or, with an empty value, kept set empty)
  std::vector<std::string> unsetEnv{};
  bool ownProcessGroup = true; // so destruction also kills the child's own children
};

// A child process with its standard input writable and its standard output and
// error collected into strings by one reader thread. Killed (with its process
// group) and reaped on destruction, so no test leaves an orphan behind.
class Process {
public:
  explicit Process(const ProcessOptions& opts) { start(opts); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  ~Process() {
    if (pid_ > 0) {
      // The child stays unreaped until here, so its process group id cannot have
      // been reused: the group kill reaches only what it started.
      if (groupKill_) ::kill(-pid_, SIGKILL);
      if (!exitCode_) ::kill(pid_, SIGKILL);
      int st;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
    }
    stopReader();
    if (stdin_ >= 0) ::close(stdin_);
  }

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  void Signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  // Writes to the child's standard input; false when the pipe is closed or the
  // child does not take the bytes within the timeout.
  bool WriteStdin(std::string_view data, Millis timeout = kGuardTimeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!data.empty()) {
      if (stdin_ < 0) return false;
      ssize_t n = ::write(stdin_, data.data(), data.size());
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return false;
      auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd p{stdin_, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(std::min<Millis::rep>(left.count(), 1000)));
    }
    return true;
  }

  void CloseStdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  std::string Stdout() const {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string Stderr() const {
    std::lock_guard lock(mu_);
    return err_;
  }

  // Waits until the output holds the text (or the output ends or time runs out).
  bool WaitForStdout(std::string_view text, Millis timeout = kGuardTimeout) const {
    return waitFor(out_, text, timeout);
  }
  bool WaitForStderr(std::string_view text, Millis timeout = kGuardTimeout) const {
    return waitFor(err_, text, timeout);
  }

  // Waits until standard error holds the text at least count times.
  bool WaitForStderrCount(std::string_view text, int count, Millis timeout = kGuardTimeout) const {
    std::unique_lock lock(mu_);
    auto enough = [&] {
      int seen = 0;
      for (std::size_t at = err_.find(text); at != std::string::npos && seen < count;
           at = err_.find(text, at + text.size())) {
        ++seen;
      }
      return seen >= count;
    };
    return cv_.wait_for(lock, timeout, [&] { return enough() || outputClosed_; }) && enough();
  }

  // Waits until both output streams have reached their end (the child and every
  // process that inherited them have closed them).
  bool WaitOutputClosed(Millis timeout = kGuardTimeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return outputClosed_; });
  }

  // The exit code, or 128 + the signal number for a child killed by a signal;
  // nullopt when it is still running after the timeout. After the exit, the
  // output collected so far is complete once WaitOutputClosed returns.
  std::optional<int> WaitExit(Millis timeout = kGuardTimeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exitCode_) {
      if (pollExit()) break;
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      // Woken at once when the child closes its output, which it does on exit.
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, 20ms);
    }
    return exitCode_;
  }

private:
  void start(const ProcessOptions& opts) {
    if (opts.argv.empty()) {
      ADD_FAILURE() << "Process without argv";
      return;
    }
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2: " << std::strerror(errno);
      return;
    }
    // Everything the child needs is built before fork: only async-signal-safe
    // calls are allowed between fork and exec in a threaded process.
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e) {
      std::string_view kv = *e;
      std::string_view key = kv.substr(0, kv.find('='));
      bool drop = std::any_of(opts.unsetEnv.begin(), opts.unsetEnv.end(),
                              [&](const std::string& u) { return u == key; }) ||
                  std::any_of(opts.env.begin(), opts.env.end(),
                              [&](const auto& p) { return p.first == key; });
      if (!drop) envStore.emplace_back(kv);
    }
    for (const auto& [k, v] : opts.env)
      envStore.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    for (auto& s : envStore)
      envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStore = opts.argv;
    for (auto& s : argStore)
      argv.push_back(s.data());
    argv.push_back(nullptr);
    const char* cwd = opts.cwd.empty() ? nullptr : opts.cwd.c_str();
    pid_t parent = ::getpid();
    bool ownGroup = opts.ownProcessGroup;

    pid_t pid = ::fork();
    if (pid == 0) {
      if (ownGroup) ::setpgid(0, 0);
      // The child dies with the test binary even if the test crashes.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      // Reset what the test process may have changed; the server sets its own.
      ::signal(SIGPIPE, SIG_DFL);
      ::signal(SIGINT, SIG_DFL);
      ::signal(SIGTERM, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      if (cwd && ::chdir(cwd) != 0) ::_exit(126);
      ::execvpe(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (pid < 0) {
      ADD_FAILURE() << "fork: " << std::strerror(errno);
      ::close(in[1]);
      ::close(out[0]);
      ::close(err[0]);
      return;
    }
    if (ownGroup) ::setpgid(pid, pid); // either side may win the race; both set the same
    pid_ = pid;
    groupKill_ = ownGroup;
    stdin_ = in[1];
    ::fcntl(stdin_, F_SETFL, O_NONBLOCK);
    reader_ = std::thread([this, o = out[0], e = err[0]] { readLoop(o, e); });
  }

  void readLoop(int outFd, int errFd) {
    std::array<pollfd, 3> fds{pollfd{outFd, POLLIN, 0}, pollfd{errFd, POLLIN, 0},
                              pollfd{wake_[0], POLLIN, 0}};
    int open = 2;
    char buf[16384];
    while (open > 0) {
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[2].revents) break;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !fds[i].revents) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open;
          continue;
        }
        std::lock_guard lock(mu_);
        (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
        cv_.notify_all();
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0) ::close(fds[i].fd);
    }
    std::lock_guard lock(mu_);
    outputClosed_ = true;
    cv_.notify_all();
  }

  void stopReader() {
    if (wake_[1] >= 0) {
      char b = 1;
      [[maybe_unused]] auto n = ::write(wake_[1], &b, 1);
    }
    if (reader_.joinable()) reader_.join();
    for (int& fd : wake_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }

  // Notes the exit without reaping the child (see the destructor).
  bool pollExit() {
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r != 0 || info.si_pid != pid_) return false;
    exitCode_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    return true;
  }

  bool waitFor(const std::string& stream, std::string_view text, Millis timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      return stream.find(text) != std::string::npos || outputClosed_;
    }) && stream.find(text) != std::string::npos;
  }

  pid_t pid_ = -1;
  bool groupKill_ = false;
  std::optional<int> exitCode_;
  int stdin_ = -1;
  int wake_[2] = {-1, -1};
  std::thread reader_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string out_, err_;
  bool outputClosed_ = false;
};

// Runs a process to its end: writes the input, closes it, waits for the exit.
struct RunResult {
  int exitCode = -1; // -1: timed out (the process was killed)
  std::string out, err;
};

inline RunResult RunProcess(const ProcessOptions& opts, const std::string& input = "",
                            Millis timeout = kGuardTimeout) {
  Process p(opts);
  RunResult r;
  if (!p.Started()) return r;
  p.WriteStdin(input, timeout);
  p.CloseStdin();
  auto code = p.WaitExit(timeout);
  if (code) {
    p.WaitOutputClosed(timeout);
    r.exitCode = *code;
  }
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

struct ClientKey {
  std::string privatePath;
  std::string publicPath;
  std::string publicLine; // "ssh-ed25519 AAAA... comment", without the line end
};

// A fresh client key pair made by ssh-keygen in dir (ed25519 unless type says
// otherwise: "rsa", "ecdsa").
inline ClientKey GenerateClientKey(const TempDir& dir, const std::string& name,
                                   const std::string& type = "ed25519") {
  ClientKey k;
  k.privatePath = dir / name;
  k.publicPath = k.privatePath + ".pub";
  RunResult r = RunProcess({.argv = {"ssh-keygen", "-q", "-t", type, "-N", "", "-C", name + "@test",
                                     "-f", k.privatePath}});
  EXPECT_EQ(r.exitCode, 0) << "ssh-keygen: " << r.err;
  k.publicLine = ReadFile(k.publicPath);
  while (!k.publicLine.empty() && (k.publicLine.back() == '\n' || k.publicLine.back() == '\r')) {
    k.publicLine.pop_back();
  }
  return k;
}

struct SshOptions {
  std::string user = "tester";
  std::vector<std::string> args{};       // after the host: the remote command, if any
  std::string input{};                   // written to ssh's standard input, then closed
  std::optional<std::string> password{}; // answered by an askpass script; enables password prompts
  std::vector<std::string> identities{}; // private key files (-i); none: no key is offered
  std::vector<std::string>
      options{};                    // extra "-o" values such as "PreferredAuthentications=password"
  std::vector<std::string> flags{}; // extra flags before the host, such as "-tt" or "-T"
  Millis timeout = kGuardTimeout;
};

struct SshResult {
  int exitCode = -1; // -1: timed out
  std::string out, err;
  int passwordPrompts = 0; // how often ssh asked the askpass script
};

// The client side of the test: the real OpenSSH client against 127.0.0.1:port,
// with no user configuration, no agent and a throw-away known_hosts file.
class SshClient {
public:
  SshClient(const TempDir& dir, int port) : dir_(dir), port_(port) {}

  std::vector<std::string> Argv(const SshOptions& o) const {
    std::vector<std::string> a = {"ssh",
                                  "-p",
                                  std::to_string(port_),
                                  "-F",
                                  "/dev/null",
                                  "-o",
                                  "StrictHostKeyChecking=no",
                                  "-o",
                                  "UserKnownHostsFile=" + (dir_ / "known_hosts"),
                                  "-o",
                                  "LogLevel=ERROR",
                                  "-o",
                                  "IdentityAgent=none",
                                  "-o",
                                  "IdentitiesOnly=yes",
                                  "-o",
                                  "ConnectTimeout=30",
                                  "-o",
                                  std::string("BatchMode=") + (o.password ? "no" : "yes")};
    if (o.identities.empty()) {
      a.insert(a.end(), {"-o", "PubkeyAuthentication=no"});
    }
    for (const auto& id : o.identities)
      a.insert(a.end(), {"-i", id});
    if (o.password) a.insert(a.end(), {"-o", "NumberOfPasswordPrompts=1"});
    for (const auto& opt : o.options)
      a.insert(a.end(), {"-o", opt});
    a.insert(a.end(), o.flags.begin(), o.flags.end());
    a.push_back(o.user + "@127.0.0.1");
    a.insert(a.end(), o.args.begin(), o.args.end());
    return a;
  }

  // Options for a Process that runs ssh (for interactive tests that write and
  // read while the session runs). Every password prompt appends a line to the
  // file named by promptLog (if given), so a test can count them.
  ProcessOptions Spawn(const SshOptions& o, std::string* promptLog = nullptr) const {
    static std::atomic<int> runs{0};
    std::string log = dir_ / ("askpass-" + std::to_string(++runs) + ".log");
    if (promptLog) *promptLog = log;
    ProcessOptions p;
    p.argv = Argv(o);
    p.unsetEnv = {"SSH_AUTH_SOCK"};
    // Without a password every prompt fails at once instead of waiting on a terminal.
    p.env = {{"SSH_ASKPASS", askpassScript()},
             {"SSH_ASKPASS_REQUIRE", "force"},
             {"DISPLAY", ":0"},
             {"BRIVANE_TEST_PROMPT_LOG", log}};
    if (o.password) p.env.emplace_back("BRIVANE_TEST_PASSWORD", *o.password);
    return p;
  }

  SshResult Run(const SshOptions& o) const {
    std::string promptLog;
    RunResult r = RunProcess(Spawn(o, &promptLog), o.input, o.timeout);
    SshResult s{r.exitCode, std::move(r.out), std::move(r.err), 0};
    std::string prompts = ReadFile(promptLog);
    s.passwordPrompts = static_cast<int>(std::count(prompts.begin(), prompts.end(), '\n'));
    return s;
  }

private:
  // One script per directory, put in place by a rename so that a concurrent
  // caller never runs a half-written file.
  std::string askpassScript() const {
    std::string path = dir_ / "askpass.sh";
    if (::access(path.c_str(), X_OK) == 0) return path;
    static std::atomic<int> n{0};
    std::string tmp = dir_.Write("askpass.sh." + std::to_string(++n),
                                 "#!/bin/sh\n"
                                 "echo prompt >> \"$BRIVANE_TEST_PROMPT_LOG\"\n"
                                 "[ -n \"${BRIVANE_TEST_PASSWORD+set}\" ] || exit 1\n"
                                 "printf '%s\\n' \"$BRIVANE_TEST_PASSWORD\"\n",
                                 0700);
    std::filesystem::rename(tmp, path);
    return path;
  }

  const TempDir& dir_;
  int port_;
};

inline std::string BrivaneBinary() {
#ifdef BRIVANE_BINARY
  return BRIVANE_BINARY;
#else
  return "brivane";
#endif
}

struct ServerOptions {
  // The configuration, as YAML. "${PORT}" and "${DIR}" are replaced by the port
  // and the temp dir. Unless the text has its own top-level "server:" or
  // "security:" section, the harness adds server.port and a host key file inside
  // the temp dir.
  std::string yaml{};
  // Extra command-line arguments after "-c <config>".
  std::vector<std::string> extraArgs{};
  std::vector<std::pair<std::string, std::string>> env{};
  // A shared host key (one PKCS#1 RSA file for every test process, made once)
  // spares each start the RSA generation, and the server logs that it loaded an
  // existing key; false gives a fresh file in the temp dir, made by the server.
  bool sharedHostKey = false;
};

// The server binary started on a free loopback port with its own temp dir.
//   ServerHarness s({.yaml = "..."});  ASSERT_TRUE(s.WaitReady());
class ServerHarness {
public:
  explicit ServerHarness(ServerOptions opts = {}) : port_(PickFreePort()) {
    std::string yaml = opts.yaml;
    replaceAll(yaml, "${PORT}", std::to_string(port_));
    replaceAll(yaml, "${DIR}", dir_.Path());
    std::string head;
    if (!hasTopLevelKey(yaml, "server"))
      head += "server:\n  port: \"" + std::to_string(port_) + "\"\n";
    if (!hasTopLevelKey(yaml, "security")) {
      head += "security:\n  host_key_file: " + YamlQuote(hostKeyPath(opts.sharedHostKey)) + "\n";
    }
    configPath_ = dir_.Write("config.yaml", head + yaml);
    ProcessOptions p;
    p.argv = {BrivaneBinary(), "-c", configPath_};
    p.argv.insert(p.argv.end(), opts.extraArgs.begin(), opts.extraArgs.end());
    p.cwd = dir_.Path();
    p.env = opts.env;
    process_.emplace(p);
  }

  // Waits for the listening lines of the server task.
  bool WaitReady(Millis timeout = kGuardTimeout) const {
    return process_->WaitForStderr("Connect with: ssh localhost -p", timeout);
  }

  int Port() const { return port_; }
  const TempDir& Dir() const { return dir_; }
  const std::string& ConfigPath() const { return configPath_; }
  Process& Proc() { return *process_; }
  pid_t Pid() const { return process_->Pid(); }
  void Signal(int sig) const { process_->Signal(sig); }
  std::optional<int> WaitExit(Millis timeout = kGuardTimeout) {
    return process_->WaitExit(timeout);
  }
  bool WaitForStderr(std::string_view text, Millis timeout = kGuardTimeout) const {
    return process_->WaitForStderr(text, timeout);
  }
  bool WaitForStdout(std::string_view text, Millis timeout = kGuardTimeout) const {
    return process_->WaitForStdout(text, timeout);
  }
  bool WaitForStderrCount(std::string_view text, int count, Millis timeout = kGuardTimeout) const {
    return process_->WaitForStderrCount(text, count, timeout);
  }
  std::string Stdout() const { return process_->Stdout(); }
  std::string Stderr() const { return process_->Stderr(); }

  SshClient Ssh() const { return SshClient(dir_, port_); }
  SshResult RunSsh(const SshOptions& o) const { return Ssh().Run(o); }
  // ssh with the given remote command and input, no credentials.
  SshResult RunSshCommand(std::vector<std::string> args, std::string input = "",
                          Millis timeout = kGuardTimeout) const {
    SshOptions o;
    o.args = std::move(args);
    o.input = std::move(input);
    o.timeout = timeout;
    return Ssh().Run(o);
  }

private:
  static void replaceAll(std::string& s, const std::string& from, const std::string& to) {
    for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
      s.replace(pos, from.size(), to);
    }
  }

  static bool hasTopLevelKey(const std::string& yaml, const std::string& key) {
    std::istringstream in(yaml);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(key + ":", 0) == 0) return true;
    }
    return false;
  }

  std::string hostKeyPath(bool shared) const {
    if (!shared) return dir_ / "host_key.pem";
    // One RSA key for every test process of this user, made once by ssh-keygen
    // and put in place by a rename, so that concurrent test processes (ctest -j)
    // only ever see a whole file. The server then loads it instead of spending
    // an RSA generation on every start.
    static const std::string path = [] {
      std::string key = (std::filesystem::temp_directory_path() /
                         ("brivane-test-hostkey-" + std::to_string(::getuid()) + ".pem"))
                            .string();
      if (::access(key.c_str(), R_OK) == 0) return key;
      std::string tmp = key + "." + std::to_string(::getpid());
      RunResult r = RunProcess({.argv = {"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-m", "PEM",
                                         "-N", "", "-f", tmp}});
      EXPECT_EQ(r.exitCode, 0) << "ssh-keygen: " << r.err;
      std::error_code ec;
      std::filesystem::rename(tmp, key, ec);
      std::filesystem::remove(tmp + ".pub", ec);
      return key;
    }();
    return path;
  }

  TempDir dir_;
  int port_;
  std::string configPath_;
  std::optional<Process> process_;
};

} // namespace brivane::testing
