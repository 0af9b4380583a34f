// brivane-load: the load generator of the benchmarks. One process drives many SSH
// connections on the libssh client API and prints its figures as
// "RESULT <name> <value>" lines on standard output (progress goes to stderr).
//
//   brivane-load freeport
//   brivane-load handshake --port P --user U --key K --count N --parallel C [--pid S]
//   brivane-load idle      --port P --user U --key K --checkpoints 0,100,1000 --expect T --pid S
//   brivane-load stream    --port P --user U --key K --sessions N --chunks C --rate R
//                          --expect T [--pid S]
//   brivane-load interrupt --port P --user U --key K --tries N --expect T
//   brivane-load startup   --runs N --line T [--port P] -- command args...
//
// --pid names the server process; its figures are summed over it and every process
// below it. --expect is the text (escape sequences removed) that shows a session
// is at its prompt. Modes that need an interactive session print
// "RESULT <mode>_status n/a" and exit 0 when the server does not show the prompt.
#include "proc_tree.h"
#include "ssh_client.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace brivane::bench {
namespace {

using namespace std::chrono_literals;

struct Options {
  std::map<std::string, std::string> named;
  std::vector<std::string> command; // after "--"
  std::string Get(const std::string& name, const std::string& def = "") const {
    auto it = named.find(name);
    return it == named.end() ? def : it->second;
  }
  long Int(const std::string& name, long def) const {
    auto it = named.find(name);
    return it == named.end() ? def : std::atol(it->second.c_str());
  }
};

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 2; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--") {
      o.command.assign(argv + i + 1, argv + argc);
      break;
    }
    if (a.rfind("--", 0) == 0 && i + 1 < argc) o.named[a.substr(2)] = argv[++i];
  }
  return o;
}

void result(const std::string& name, const std::string& value) {
  std::printf("RESULT %s %s\n", name.c_str(), value.c_str());
  std::fflush(stdout);
}
void result(const std::string& name, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", value);
  result(name, std::string(buf));
}
void result(const std::string& name, long long value) {
  result(name, std::to_string(value));
}

void progress(const char* fmt, const std::string& a = "") {
  std::fprintf(stderr, "[brivane-load] ");
  std::fprintf(stderr, fmt, a.c_str());
  std::fprintf(stderr, "\n");
}

// The value below which a share p of the sorted samples lies (nearest rank).
template <class T> double percentile(std::vector<T> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t rank = static_cast<size_t>(std::max(1.0, std::ceil(p * static_cast<double>(v.size()))));
  return static_cast<double>(v[std::min(rank, v.size()) - 1]);
}

// Each thread signs with a key object of its own.
struct KeyedTarget {
  Target target;
  explicit KeyedTarget(const Options& o) {
    target.host = o.Get("host", "127.0.0.1");
    target.port = static_cast<int>(o.Int("port", 0));
    target.user = o.Get("user", "bench");
    std::string path = o.Get("key");
    if (ssh_pki_import_privkey_file(path.c_str(), nullptr, nullptr, nullptr, &target.key) !=
        SSH_OK) {
      std::fprintf(stderr, "cannot read the client key %s\n", path.c_str());
      std::exit(2);
    }
  }
  ~KeyedTarget() { ssh_key_free(target.key); }
};

pid_t serverPid(const Options& o) {
  return static_cast<pid_t>(o.Int("pid", 0));
}

void raiseFdLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return 1;
  }
  std::printf("%d\n", ntohs(a.sin_port));
  ::close(fd);
  return 0;
}

// connect, key exchange, public-key authentication, open a session channel, close.
int handshake(const Options& o) {
  long count = o.Int("count", 100);
  int parallel = static_cast<int>(o.Int("parallel", 1));
  pid_t pid = serverPid(o);
  std::atomic<long> next{0}, failures{0};
  std::mutex mu;
  std::vector<double> millis;
  std::string firstError;

  ProcTotals before = pid ? MeasureTree(pid) : ProcTotals{};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < parallel; t++) {
    threads.emplace_back([&] {
      KeyedTarget kt(o);
      std::vector<double> mine;
      while (next.fetch_add(1) < count) {
        auto t0 = Clock::now();
        std::string err;
        auto conn = Connection::Login(kt.target, &err);
        conn.reset();
        if (err.empty()) {
          mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        } else {
          failures++;
          std::lock_guard lock(mu);
          if (firstError.empty()) firstError = err;
        }
      }
      std::lock_guard lock(mu);
      millis.insert(millis.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads)
    t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!firstError.empty()) progress("first failure: %s", firstError);

  result("logins", static_cast<long long>(millis.size()));
  result("errors", static_cast<long long>(failures.load()));
  result("seconds", seconds);
  result("rate", static_cast<double>(millis.size()) / seconds);
  result("p50_ms", percentile(millis, 0.50));
  result("p99_ms", percentile(millis, 0.99));
  if (pid && !millis.empty()) {
    // Let a forking server reap its last children so their time is counted.
    std::this_thread::sleep_for(300ms);
    ProcTotals after = MeasureTree(pid);
    result("cpu_ms_per_login",
           TicksToMillis(after.cpuTicks - before.cpuTicks) / static_cast<double>(millis.size()));
  }
  return failures.load() == 0 ? 0 : 1;
}

using Terminals = std::vector<std::unique_ptr<Terminal>>;

// One session with short time limits first: a server that does not run the
// interactive session yet is reported in seconds, not after every time-out.
bool probeTerminal(const Options& o, const std::string& expect, std::string* error) {
  KeyedTarget kt(o);
  kt.target.timeoutSeconds = 10;
  auto term = Terminal::Open(kt.target, error);
  if (!term) return false;
  if (term->WaitForText(expect, Clock::now() + 10s)) return true;
  *error = (term->Error().empty() ? "no prompt within 10 s" : term->Error()) +
           "; got: " + term->text.substr(0, 300);
  return false;
}

// Opens interactive sessions until `out` holds `total`, each waited for until its
// prompt shows. False (with the first error) when one of them fails.
bool openTerminals(const Options& o, size_t total, const std::string& expect, Terminals& out,
                   std::string* error) {
  int openers = static_cast<int>(o.Int("openers", 8));
  std::mutex mu;
  std::atomic<bool> failed{false};
  std::atomic<size_t> claimed{out.size()};
  std::vector<std::thread> threads;
  for (int i = 0; i < openers; i++) {
    threads.emplace_back([&] {
      KeyedTarget kt(o);
      while (!failed && claimed.fetch_add(1) < total) {
        std::string err;
        auto term = Terminal::Open(kt.target, &err);
        if (term && !term->WaitForText(expect, Clock::now() + 30s)) {
          err = term->Error().empty() ? "no prompt within 30 s; got: " + term->text.substr(0, 300)
                                      : term->Error() + "; got: " + term->text.substr(0, 300);
          term.reset();
        }
        std::lock_guard lock(mu);
        if (!term) {
          if (!failed.exchange(true)) *error = err;
          return;
        }
        term->text.clear();
        out.push_back(std::move(term));
      }
    });
  }
  for (auto& t : threads)
    t.join();
  return !failed;
}

void reportTree(const std::string& prefix, pid_t pid) {
  ProcTotals t = MeasureTree(pid);
  result(prefix + "_rss_kib", t.rssKiB);
  result(prefix + "_pss_kib", t.pssKiB);
  result(prefix + "_threads", t.threads);
  result(prefix + "_fds", t.fds);
  result(prefix + "_processes", static_cast<long long>(t.processes));
}

std::vector<size_t> parseList(const std::string& s) {
  std::vector<size_t> v;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t comma = s.find(',', pos);
    if (comma == std::string::npos) comma = s.size();
    v.push_back(std::strtoul(s.substr(pos, comma - pos).c_str(), nullptr, 10));
    pos = comma + 1;
  }
  std::sort(v.begin(), v.end());
  return v;
}

// Memory settles a moment after the last prompt: the server may still free the
// buffers of the log-in, and a connection that has been quiet for a second gives
// back the stack its last burst of work used.
void settle() {
  std::this_thread::sleep_for(2s);
}

int idle(const Options& o) {
  pid_t pid = serverPid(o);
  std::string expect = o.Get("expect");
  Terminals terms;
  if (std::string err; !probeTerminal(o, expect, &err)) {
    progress("no interactive session: %s", err);
    result("idle_status", "n/a");
    return 0;
  }
  for (size_t n : parseList(o.Get("checkpoints", "0,100,1000"))) {
    std::string err;
    if (!openTerminals(o, n, expect, terms, &err)) {
      progress("an interactive session did not reach its prompt: %s", err);
      result("idle_status", "n/a");
      return 0;
    }
    settle();
    progress("%s sessions at the prompt", std::to_string(n));
    reportTree("idle_" + std::to_string(n), pid);
  }
  // --hold-ms keeps the sessions open after the last checkpoint, for a look at the
  // server with other tools (smaps, perf, heap profilers).
  std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(o.Get("hold-ms", "0"))));
  result("idle_status", "ok");
  return 0;
}

bool failedText(const std::string& text) {
  return text.find("流式响应错误") != std::string::npos ||
         text.find("创建流式请求失败") != std::string::npos ||
         text.find("[已中断]") != std::string::npos;
}

int stream(const Options& o) {
  pid_t pid = serverPid(o);
  size_t sessions = static_cast<size_t>(o.Int("sessions", 100));
  int chunks = static_cast<int>(o.Int("chunks", 200));
  int rate = static_cast<int>(o.Int("rate", 50));
  int workers = static_cast<int>(o.Int("workers", 2));
  std::string expect = o.Get("expect");

  Terminals terms;
  std::string err;
  if (!probeTerminal(o, expect, &err)) {
    progress("no interactive session: %s", err);
    result("stream_status", "n/a");
    return 0;
  }
  if (!openTerminals(o, sessions, expect, terms, &err)) {
    progress("could not open every session: %s", err);
  }
  long long openErrors = static_cast<long long>(sessions - terms.size());
  progress("%s sessions at the prompt; asking", std::to_string(terms.size()));

  const std::string question =
      "bench stream " + std::to_string(chunks) + " " + std::to_string(rate) + "\r";
  auto guard = Clock::now() + std::chrono::seconds(chunks / rate + 120);
  ProcTotals before = pid ? MeasureTree(pid) : ProcTotals{};
  std::atomic<int> running{workers};
  std::atomic<long long> streamErrors{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; w++) {
    threads.emplace_back([&, w] {
      std::vector<Terminal*> mine;
      for (size_t i = static_cast<size_t>(w); i < terms.size(); i += static_cast<size_t>(workers)) {
        mine.push_back(terms[i].get());
      }
      for (Terminal* t : mine) {
        t->recordLatency = true;
        t->Send(question);
      }
      std::vector<Terminal*> active = mine;
      std::vector<pollfd> fds;
      auto lastSweep = Clock::now();
      while (!active.empty() && Clock::now() < guard) {
        fds.clear();
        for (Terminal* t : active)
          fds.push_back({t->Fd(), POLLIN, 0});
        ::poll(fds.data(), fds.size(), 20);
        // libssh may hold bytes it has already read: sweep everything now and then.
        bool sweep = Clock::now() - lastSweep > 200ms;
        if (sweep) lastSweep = Clock::now();
        std::vector<Terminal*> still;
        for (size_t i = 0; i < active.size(); i++) {
          Terminal* t = active[i];
          bool alive = true;
          if (sweep || fds[i].revents != 0) alive = t->Pump();
          if (t->markers.Count() >= chunks) continue;
          if (!alive || failedText(t->text)) {
            if (streamErrors++ == 0) {
              std::string tail =
                  t->text.size() > 200 ? t->text.substr(t->text.size() - 200) : t->text;
              std::replace(tail.begin(), tail.end(), '\n', ' ');
              progress("first failed stream: %s",
                       (alive ? "" : t->Error() + "; ") +
                           (failedText(t->text) ? "" : "no failure text; ") + tail);
            }
            continue;
          }
          still.push_back(t);
        }
        active.swap(still);
      }
      streamErrors += static_cast<long long>(active.size()); // timed out
      running--;
    });
  }
  long long peakRss = 0;
  while (running > 0) {
    if (pid) peakRss = std::max(peakRss, MeasureTree(pid).rssKiB);
    std::this_thread::sleep_for(250ms);
  }
  for (auto& t : threads)
    t.join();
  ProcTotals after = pid ? MeasureTree(pid) : ProcTotals{};

  std::vector<int> lat;
  for (auto& t : terms)
    lat.insert(lat.end(), t->latenciesMicros.begin(), t->latenciesMicros.end());
  result("stream_status", "ok");
  result("stream_sessions", static_cast<long long>(sessions));
  result("stream_errors", openErrors + streamErrors.load());
  result("stream_chunks", static_cast<long long>(lat.size()));
  result("stream_p50_ms", percentile(lat, 0.50) / 1000.0);
  result("stream_p99_ms", percentile(lat, 0.99) / 1000.0);
  result("stream_max_ms", percentile(lat, 1.0) / 1000.0);
  if (pid) {
    result("stream_cpu_ms", TicksToMillis(after.cpuTicks - before.cpuTicks));
    result("stream_peak_rss_kib", peakRss);
  }
  return 0;
}

int interrupt(const Options& o) {
  int tries = static_cast<int>(o.Int("tries", 100));
  std::string expect = o.Get("expect");
  Terminals terms;
  std::string err;
  if (!probeTerminal(o, expect, &err) || !openTerminals(o, 1, expect, terms, &err)) {
    progress("no interactive session: %s", err);
    result("interrupt_status", "n/a");
    return 0;
  }
  Terminal& t = *terms[0];
  const std::string notice = "[已中断]";
  std::vector<double> millis;
  int errors = 0;
  for (int i = 0; i < tries; i++) {
    int seen = t.markers.Count();
    t.text.clear();
    if (!t.Send("bench stall\r") ||
        !t.WaitUntil([&] { return t.markers.Count() > seen; }, Clock::now() + 30s)) {
      errors++;
      progress("the stalled stream did not start: %s", t.Error() + " " + t.text.substr(0, 300));
      if (i == 0) {
        result("interrupt_status", "n/a");
        return 0;
      }
      break;
    }
    t.text.clear();
    auto t0 = Clock::now();
    if (!t.Send("\x03") || !t.WaitForText(notice, Clock::now() + 30s)) {
      errors++;
      progress("no interruption notice: %s", t.Error() + " " + t.text.substr(0, 300));
      break;
    }
    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    t.text.erase(0, t.text.find(notice) + notice.size());
    if (!t.WaitForText(expect, Clock::now() + 30s)) {
      errors++;
      break;
    }
  }
  result("interrupt_status", "ok");
  result("interrupt_tries", static_cast<long long>(millis.size()));
  result("interrupt_errors", static_cast<long long>(errors));
  result("interrupt_p50_ms", percentile(millis, 0.50));
  result("interrupt_p99_ms", percentile(millis, 0.99));
  return 0;
}

bool acceptsConnections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Process start to the first output line that holds --line and, with --port, to
// the port taking connections (a server may log before it listens); the process
// is then stopped with SIGTERM.
int startup(const Options& o) {
  int runs = static_cast<int>(o.Int("runs", 10));
  std::string line = o.Get("line");
  if (o.command.empty() || line.empty()) {
    std::fprintf(stderr, "startup needs --line and a command after --\n");
    return 2;
  }
  std::vector<double> millis;
  for (int r = 0; r < runs; r++) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return 1;
    std::vector<char*> argv;
    for (const auto& a : o.command)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    auto t0 = Clock::now();
    pid_t child = ::fork();
    if (child == 0) {
      ::dup2(p[1], 1);
      ::dup2(p[1], 2);
      ::execv(argv[0], argv.data());
      _exit(127);
    }
    ::close(p[1]);
    std::string out;
    bool found = false;
    char buf[4096];
    auto deadline = Clock::now() + 30s;
    while (!found && Clock::now() < deadline) {
      pollfd pf{p[0], POLLIN, 0};
      if (::poll(&pf, 1, 100) <= 0) continue;
      ssize_t n = ::read(p[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      found = out.find(line) != std::string::npos;
    }
    int port = static_cast<int>(o.Int("port", 0));
    while (found && port != 0 && !acceptsConnections(port) && Clock::now() < deadline) {
      std::this_thread::sleep_for(200us);
    }
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    ::kill(child, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && ::waitpid(child, &status, WNOHANG) == 0; i++) {
      std::this_thread::sleep_for(50ms);
    }
    if (::waitpid(child, &status, WNOHANG) == 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
    ::close(p[0]);
    if (!found) {
      progress("no start-up line; output: %s", out.substr(0, 500));
      result("startup_status", "failed");
      return 1;
    }
    millis.push_back(ms);
  }
  result("startup_status", "ok");
  result("startup_p50_ms", percentile(millis, 0.50));
  result("startup_min_ms", percentile(millis, 0.0));
  return 0;
}

} // namespace
} // namespace brivane::bench

int main(int argc, char** argv) {
  using namespace brivane::bench;
  std::signal(SIGPIPE, SIG_IGN);
  raiseFdLimit();
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s freeport|handshake|idle|stream|interrupt|startup ...\n",
                 argv[0]);
    return 2;
  }
  std::string mode = argv[1];
  Options o = parseOptions(argc, argv);
  if (mode == "freeport") return freePort();
  if (mode == "startup") return startup(o);
  ssh_init();
  int rc = 2;
  if (mode == "handshake")
    rc = handshake(o);
  else if (mode == "idle")
    rc = idle(o);
  else if (mode == "stream")
    rc = stream(o);
  else if (mode == "interrupt")
    rc = interrupt(o);
  else
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  // Open sessions are dropped with the process; closing a thousand one by one
  // would only add to the run time.
  std::fflush(stdout);
  std::_Exit(rc);
}
