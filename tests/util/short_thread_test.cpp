// Threads that once ran deep and then wait: their stack pages go back, and
// what they computed stays right.
#include "util/short_thread.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace brivane {
namespace {

// Resident KiB of the mapping that holds `address` (from /proc/self/smaps).
long residentKiB(const void* address) {
  auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t lo = 0, hi = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> lo >> dash >> hi && dash == '-') {
      inside = lo <= at && at < hi;
    } else if (inside && line.rfind("Rss:", 0) == 0) {
      return std::stol(line.substr(4));
    }
  }
  return -1;
}

// Touches about `depth` KiB of stack and returns a sum that depends on all of it.
__attribute__((noinline)) std::uint64_t deep(int depth) {
  volatile unsigned char block[1024];
  for (std::size_t i = 0; i < sizeof block; ++i)
    block[i] = static_cast<unsigned char>(i * 7 + depth);
  std::uint64_t sum = depth > 1 ? deep(depth - 1) : 0;
  for (std::size_t i = 0; i < sizeof block; i += 64)
    sum += block[i];
  return sum;
}

TEST(ReleaseUnusedStack, GivesBackTheDeepPartAndKeepsTheThreadWorking) {
  long before = -1, after = -1;
  std::uint64_t first = 0, second = 0;
  std::thread t([&] {
    // The frame address, not a local's: a sanitizer may keep locals elsewhere.
    const void* stack = __builtin_frame_address(0);
    first = deep(256);
    before = residentKiB(stack);
    ReleaseUnusedStack();
    after = residentKiB(stack);
    second = deep(256); // the dropped pages come back as zeros and work as before
  });
  t.join();
  EXPECT_GE(before, 256);
  EXPECT_LT(after, 64);
  EXPECT_EQ(first, second);
}

TEST(RunOnShortLivedThread, RunsTheWorkOnAnotherThreadAndWaitsForIt) {
  std::thread::id ran;
  bool done = false;
  RunOnShortLivedThread([&] {
    ran = std::this_thread::get_id();
    done = true;
  });
  EXPECT_TRUE(done);
  EXPECT_NE(ran, std::this_thread::get_id());
}

} // namespace
} // namespace brivane
