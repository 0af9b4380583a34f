#include "util/child_process.h"

#include "support/processes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace brivane {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::WaitGone;

// Reads the child's stdout until end of file.
std::string readAll(UniqueFd& fd) {
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Reads one line of the child's stdout.
std::string readLine(UniqueFd& fd) {
  std::string out;
  char c;
  while (::read(fd.get(), &c, 1) == 1 && c != '\n')
    out += c;
  return out;
}

std::unique_ptr<ChildProcess> startShell(const std::string& script,
                                         std::vector<std::string> env = CurrentEnvironment()) {
  auto child = ChildProcess::Start("sh", {"-c", script}, env);
  EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().message);
  return child ? std::move(*child) : nullptr;
}

bool reaped(pid_t pid) {
  int st;
  return ::waitpid(pid, &st, WNOHANG) < 0 && errno == ECHILD;
}

TEST(LookPathTest, FindsProgramsTheWayTheLauncherDoes) {
  TempDir dir;
  std::string plain = dir.path() + "/plain.txt";
  ASSERT_EQ(std::system(("touch " + plain).c_str()), 0);
  struct Case {
    std::string name;
    bool found;
  } cases[] = {
      {"sh", true},
      {"/bin/sh", true},
      {"definitely-not-a-program-x1", false},
      {"", false},
      {plain, false},
      {dir.path(), false},
      {"./no/such/sh", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LookPath(c.name).has_value(), c.found) << "name: '" << c.name << "'";
  }
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh);
  EXPECT_EQ(sh->front(), '/') << *sh;
}

TEST(MergeEnvironmentTest, LaterEntriesWinAndKeepTheirPlace) {
  auto env =
      MergeEnvironment({"A=1", "NPM_CONFIG_YES=false", "B=2"}, {"NPM_CONFIG_YES=true", "CI=true"});
  EXPECT_EQ(env, (std::vector<std::string>{"A=1", "B=2", "NPM_CONFIG_YES=true", "CI=true"}));
}

TEST(ChildProcessTest, ChildSeesTheGivenEnvironmentAndArguments) {
  auto env = MergeEnvironment(CurrentEnvironment(), {"NPM_CONFIG_YES=false"});
  env = MergeEnvironment(env, {"NPM_CONFIG_YES=true"});
  auto child = ChildProcess::Start(
      "sh", {"-c", "printf '%s|%s' \"$NPM_CONFIG_YES\" \"$1\"", "x", "two words"}, env);
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_EQ(readAll((*child)->stdoutFd()), "true|two words");
  EXPECT_TRUE((*child)->Close());
}

TEST(ChildProcessTest, StderrIsDiscardedAndPipesDoNotLeak) {
  auto child = startShell("ls -l /proc/$$/fd; echo to-stderr >&2");
  ASSERT_TRUE(child);
  auto inode = [](const UniqueFd& fd) {
    struct stat st;
    ::fstat(fd.get(), &st);
    return "pipe:[" + std::to_string(st.st_ino) + "]";
  };
  std::string inPipe = inode(child->stdinFd()), outPipe = inode(child->stdoutFd());
  std::string listing = readAll(child->stdoutFd());
  EXPECT_TRUE(child->Close());
  auto count = [&](const std::string& s) {
    std::size_t n = 0;
    for (auto p = listing.find(s); p != std::string::npos; p = listing.find(s, p + 1))
      n++;
    return n;
  };
  EXPECT_EQ(count(" 2 -> /dev/null"), 1u) << listing;
  // Each pipe reaches the child once, as its stdin or stdout: the other ends
  // (and the originals of the dup'ed ends) are close-on-exec.
  EXPECT_EQ(count(" 0 -> " + inPipe), 1u) << listing;
  EXPECT_EQ(count(inPipe), 1u) << listing;
  EXPECT_EQ(count(" 1 -> " + outPipe), 1u) << listing;
  EXPECT_EQ(count(outPipe), 1u) << listing;
}

TEST(ChildProcessTest, StartFailureIsAnError) {
  auto child = ChildProcess::Start("definitely-not-a-program-x1", {}, CurrentEnvironment());
  ASSERT_FALSE(child);
  EXPECT_NE(child.error().message.find("definitely-not-a-program-x1"), std::string::npos);
}

// Each row: how the child reacts to the end of its input and to SIGTERM, and
// what the close reports. Short deadlines keep the test fast; only the order of
// the steps matters.
TEST(ChildProcessTest, CloseEscalatesStepByStepAndAlwaysReaps) {
  struct Case {
    const char* what;
    const char* script;
    const char* result; // "" for a clean end
  } cases[] = {
      {"exits when stdin ends", "cat >/dev/null", ""},
      {"exits non-zero", "cat >/dev/null; exit 3", "exit status 3"},
      {"needs SIGTERM", "exec sleep 100", "signal: terminated"},
      {"ignores SIGTERM", "trap '' TERM; while :; do sleep 1; done", "signal: killed"},
  };
  CloseDeadlines quick{300ms, 300ms, 5000ms};
  for (const auto& c : cases) {
    auto child = startShell(c.script);
    ASSERT_TRUE(child) << c.what;
    pid_t pid = child->pid();
    Status st = child->Close(quick);
    EXPECT_EQ(st ? std::string() : st.error().message, c.result) << c.what;
    EXPECT_TRUE(reaped(pid)) << c.what << ": left a zombie";
    // A second close reports the same and does nothing else.
    Status again = child->Close(quick);
    EXPECT_EQ(again ? std::string() : again.error().message, c.result) << c.what;
  }
}

TEST(ChildProcessTest, CloseLeavesNoOrphanOfTheGroup) {
  // The grandchild ignores SIGTERM too (ignored signals are inherited) and
  // would outlive its parent without the group kill.
  auto child = startShell("trap '' TERM; sleep 100 & echo $!; wait");
  ASSERT_TRUE(child);
  pid_t grandchild = std::stoi(readLine(child->stdoutFd()));
  ASSERT_GT(grandchild, 0);
  Status st = child->Close({200ms, 200ms, 5000ms});
  EXPECT_FALSE(st);
  EXPECT_TRUE(WaitGone(grandchild)) << "grandchild " << grandchild << " survived";
}

TEST(ChildProcessTest, DestructorClosesTheChild) {
  pid_t pid;
  {
    auto child = startShell("cat >/dev/null");
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  EXPECT_TRUE(reaped(pid));
}

TEST(RunWithTimeoutTest, ReportsTheEndOfTheRun) {
  auto env = CurrentEnvironment();
  struct Case {
    std::string program;
    std::vector<std::string> args;
    const char* result;
  } cases[] = {
      {"true", {}, ""},
      {"sh", {"-c", "exit 7"}, "exit status 7"},
      {"sleep", {"100"}, "signal: killed"},
  };
  for (const auto& c : cases) {
    auto started = std::chrono::steady_clock::now();
    Status st = RunWithTimeout(c.program, c.args, env, 500ms);
    EXPECT_EQ(st ? std::string() : st.error().message, c.result) << c.program;
    // Generous: only catches a run that ignored its limit altogether.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s) << c.program;
  }
  EXPECT_FALSE(RunWithTimeout("definitely-not-a-program-x1", {}, env, 500ms));
  EXPECT_TRUE(testing::OwnChildren().empty());
}

TEST(RunWithTimeoutTest, OutputGoesNowhereAndStdinIsEmpty) {
  // read gets end of file at once from /dev/null; with a terminal or pipe it
  // would block until the limit.
  Status st = RunWithTimeout("sh", {"-c", "read x; echo out; echo err >&2; exit 0"},
                             CurrentEnvironment(), 20s);
  EXPECT_TRUE(st) << st.error().message;
}

} // namespace
} // namespace brivane
