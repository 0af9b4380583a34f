#pragma once

// Keeping the memory of many mostly idle threads small.

#include <functional>

namespace brivane {

// Runs `work` on a short-lived thread and waits for it (on the calling thread
// when no thread can be started). For deep, allocation-heavy work done once by
// a thread that then waits for a long time (a key exchange, a log-in screen):
// the stack pages and the allocator's per-thread cache of freed memory it
// leaves behind go away with the short-lived thread instead of staying with
// every waiting session.
void RunOnShortLivedThread(const std::function<void()>& work);

// Gives the pages of the calling thread's stack below the current frame back
// to the system; they read as zeros if the thread needs them again. For a
// thread about to wait for a long time: a new thread's stack may be one an
// earlier thread used (the C library keeps a few for reuse), with that
// thread's pages still resident. Does nothing on the main thread.
void ReleaseUnusedStack();

} // namespace brivane
