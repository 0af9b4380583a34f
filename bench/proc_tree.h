#pragma once
// Resource figures of a server and every process below it, read from /proc, so a
// forking server (one process per connection) is measured as a whole.
#include <sys/types.h>

namespace brivane::bench {

struct ProcTotals {
  int processes = 0;
  // utime + stime + cutime + cstime summed over the live tree: a child that has
  // exited and been reaped is in its parent's cutime/cstime, a live one in its own.
  long long cpuTicks = 0;
  long long rssKiB = 0; // plain sum: pages shared between forked processes count once each
  long long pssKiB = 0; // proportional share: shared pages divided among their users
  long long threads = 0;
  long long fds = 0;
};

ProcTotals MeasureTree(pid_t root);
double TicksToMillis(long long ticks);

} // namespace brivane::bench
