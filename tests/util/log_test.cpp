/*
 * Tests the logger's line format and its thread safety by pointing it at a pipe through
 * LogCapture. Each captured line must start with a local-time "YYYY/MM/DD HH:MM:SS " prefix, end
 * in exactly one newline, and stay whole when many threads write long lines at once. Finish must
 * be called before the text is read, since it restores the logger to fd 2 and waits for the reader
 * thread.
 */
#include "util/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brivane {
namespace {

// Points the logger at a pipe for one test and reads back everything it wrote.
class LogCapture {
public:
  // The reader thread drains the pipe from the start, so a full pipe buffer never blocks a logging
  // call.
  LogCapture() {
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    SetLogFd(fds_[1]);
    reader_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fds_[0], buf, sizeof buf)) > 0)
        text_.append(buf, static_cast<size_t>(n));
    });
  }
  ~LogCapture() {
    // fds_[1] is -1 once Finish has run; otherwise Finish runs here so the reader thread is joined
    // before it is destroyed.
    if (fds_[1] >= 0) Finish();
    ::close(fds_[0]);
  }
  // Stops capturing and returns what was written.
  const std::string& Finish() {
    // Switching the logger back to stderr first means no later log call writes to the closed
    // descriptor.
    SetLogFd(2);
    ::close(fds_[1]);
    fds_[1] = -1;
    // Closing the write end makes read return 0, which ends the reader loop so the join returns.
    reader_.join();
    return text_;
  }

private:
  int fds_[2] = {-1, -1};
  std::thread reader_;
  std::string text_;
};

// "YYYY/MM/DD HH:MM:SS " (std::regex trips a false g++ 12 warning under ASan).
bool hasPrefixShape(std::string_view line) {
  // 20 characters long, matching the substr(20) that splits prefix from body below.
  constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); i++) {
    bool ok = shape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

std::string prefixAt(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

TEST(LogTest, LocalTimePrefixAndOneLineEnd) {
  // A zone far from UTC shows that the prefix is local time, not UTC.
  const char* oldTz = std::getenv("TZ");
  std::string saved = oldTz ? oldTz : "";
  ::setenv("TZ", "XYZ-5:30", 1);
  ::tzset();

  LogCapture capture;
  std::time_t before = std::time(nullptr);
  LogLine("用户 alice 密码认证成功");
  // A body that already ends in a newline must not produce a second, empty line; the empty body
  // after it must still get a prefix.
  LogLine("already ended\n");
  LogLine("");
  Logf("%s: %d", "count", 3);
  std::time_t after = std::time(nullptr);
  std::string got = capture.Finish();
  std::set<std::string> allowed;
  // Any second from before to after is accepted, because the calls may cross a second boundary.
  for (std::time_t t = before; t <= after; t++)
    allowed.insert(prefixAt(t));

  // TZ is restored before any ASSERT can return early and leave it changed for later tests.
  if (oldTz)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();

  std::istringstream lines(got);
  std::vector<std::string> bodies;
  std::string line;
  while (std::getline(lines, line)) {
    ASSERT_TRUE(hasPrefixShape(line)) << line;
    std::string prefix = line.substr(0, 20);
    EXPECT_TRUE(allowed.count(prefix)) << "prefix " << prefix << " is not local time";
    bodies.push_back(line.substr(20));
  }
  EXPECT_EQ(got.back(), '\n');
  EXPECT_EQ(bodies,
            (std::vector<std::string>{"用户 alice 密码认证成功", "already ended", "", "count: 3"}));

  // The zone offset of +5:30 really moved the clock fields.
  std::tm utc{};
  gmtime_r(&before, &utc);
  char utcText[32];
  std::strftime(utcText, sizeof utcText, "%H:%M", &utc);
  // Under the +5:30 zone the local hour and minute always differ from UTC, so the UTC "HH:MM:"
  // must not appear anywhere.
  EXPECT_EQ(got.find(std::string(" ") + utcText + ":"), std::string::npos)
      << "the prefix shows UTC";
}

TEST(LogTest, LinesFromManyThreadsStayWhole) {
  LogCapture capture;
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  // Long lines make torn writes likely if the logger ever split them.
  const std::string filler(3000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; i++)
        Logf("thread %d line %d %s", t, i, filler);
    });
  }
  for (auto& th : threads)
    th.join();
  std::string got = capture.Finish();

  std::istringstream lines(got);
  std::string line;
  std::map<int, int> nextOf;
  int count = 0;
  while (std::getline(lines, line)) {
    int t = -1, i = -1, n = 0;
    // %n records where the parsed fields end, so the rest of the line must equal the filler
    // exactly; a torn or merged line fails.
    bool whole = hasPrefixShape(line) &&
                 std::sscanf(line.c_str() + 20, "thread %d line %d %n", &t, &i, &n) == 2 &&
                 line.substr(20 + static_cast<std::size_t>(n)) == filler;
    ASSERT_TRUE(whole) << "torn line: " << line.substr(0, 80);
    // nextOf starts at 0 for each thread, so the lines of each thread must arrive in order 0, 1, 2
    // and so on.
    EXPECT_EQ(nextOf[t], i) << "thread " << t << " lines out of order";
    nextOf[t] = i + 1;
    count++;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

} // namespace
} // namespace brivane
