#include "util/short_thread.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <system_error>
#include <thread>

namespace brivane {

void RunOnShortLivedThread(const std::function<void()>& work) {
  std::thread t;
  try {
    t = std::thread(work);
  } catch (const std::system_error&) {
    work();
    return;
  }
  t.join();
}

// Kept below this function's frame address: its own locals and the madvise
// call's return address live there while the pages are dropped. A few hundred
// bytes are enough; more only keeps a page resident that the waiting thread
// does not use.
constexpr std::uintptr_t kKeepBelowFrame = 512;

// noinline: this function's own frame marks where the live stack ends.
__attribute__((noinline)) void ReleaseUnusedStack() {
  if (getpid() == gettid()) return; // the main thread's stack grows on demand
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* addr = nullptr;
  size_t size = 0;
  int rc = pthread_attr_getstack(&attr, &addr, &size);
  pthread_attr_destroy(&attr);
  if (rc != 0 || addr == nullptr) return;

  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto low = reinterpret_cast<std::uintptr_t>(addr);
  const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (frame < low + kKeepBelowFrame) return;
  const std::uintptr_t end = (frame - kKeepBelowFrame) & ~(page - 1);
  if (end > low) madvise(addr, end - low, MADV_DONTNEED);
}

} // namespace brivane
