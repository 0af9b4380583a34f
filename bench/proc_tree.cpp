/*
 * Sums resource figures over a process and all its descendants, read from /proc. MeasureTree first
 * takes one snapshot of every process's stat line, builds a parent-to-children map from it, then
 * walks down from the root. The walk adds the stat fields and reads each visited process's
 * smaps_rollup and fd directory. A process that exits between the snapshot and those reads adds 0
 * for PSS and descriptors.
 */
#include "proc_tree.h"

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace brivane::bench {
namespace {

struct Stat {
  pid_t ppid = 0;
  long long cpu = 0;
  long long threads = 0;
  long long rssPages = 0;
};

// Returns false when the process is gone or its line has fewer than 22 fields after the name, so
// MeasureTree leaves it out.
bool readStat(pid_t pid, Stat& out) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // The command name is in parentheses and may itself hold blanks or ')'.
  auto close = line.rfind(')');
  if (close == std::string::npos) return false;
  // Skipping ") " starts the stream at field 3, so a name such as "a) b" cannot shift the fields.
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> f{std::istream_iterator<std::string>(rest), {}};
  // f[0] is field 3 (state); field n is f[n - 3].
  if (f.size() < 22) return false;
  // f[1] is field 4 (ppid); f[11..14] are fields 14-17 (utime, stime, cutime, cstime); f[17] is
  // field 20 (threads); f[21] is field 24 (rss, in pages).
  out.ppid = std::atoi(f[1].c_str());
  out.cpu = std::atoll(f[11].c_str()) + std::atoll(f[12].c_str()) + std::atoll(f[13].c_str()) +
            std::atoll(f[14].c_str());
  out.threads = std::atoll(f[17].c_str());
  out.rssPages = std::atoll(f[21].c_str());
  return true;
}

long long readPssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long long value = 0;
  // Tokens are read one by one until the "Pss:" key; the number after it is in KiB. An unreadable
  // file gives 0.
  while (in >> key) {
    if (key == "Pss:") {
      in >> value;
      return value;
    }
  }
  return 0;
}

long long countFds(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return 0;
  long long n = 0;
  while (dirent* e = readdir(d)) {
    // Skips "." and "..".
    if (e->d_name[0] != '.') n++;
  }
  closedir(d);
  return n;
}

} // namespace

ProcTotals MeasureTree(pid_t root) {
  std::unordered_map<pid_t, Stat> all;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      // Entries such as "self" parse as 0 and are skipped.
      pid_t pid = std::atoi(e->d_name);
      Stat s;
      if (pid > 0 && readStat(pid, s)) all.emplace(pid, s);
    }
    closedir(d);
  }
  std::unordered_map<pid_t, std::vector<pid_t>> children;
  for (const auto& [pid, s] : all)
    children[s.ppid].push_back(pid);

  ProcTotals t;
  // An unknown root gives all zeros rather than the figures of whatever is filed under parent 0.
  if (!all.contains(root)) return t;
  // With 4096-byte pages this is 4, so 250 rss pages add 1000 KiB.
  static const long pageKiB = sysconf(_SC_PAGESIZE) / 1024;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t pid = todo.back();
    todo.pop_back();
    const Stat& s = all[pid];
    t.processes++;
    t.cpuTicks += s.cpu;
    t.threads += s.threads;
    t.rssKiB += s.rssPages * pageKiB;
    t.pssKiB += readPssKiB(pid);
    t.fds += countFds(pid);
    for (pid_t c : children[pid])
      todo.push_back(c);
  }
  return t;
}

double TicksToMillis(long long ticks) {
  static const long hz = sysconf(_SC_CLK_TCK);
  // With 100 ticks a second, 250 ticks give 2500 ms.
  return 1000.0 * static_cast<double>(ticks) / static_cast<double>(hz);
}

} // namespace brivane::bench
