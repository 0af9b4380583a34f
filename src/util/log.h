#pragma once

#include "util/format.h"

#include <string_view>

namespace brivane {

// The standard logger: each line goes to standard error as one write, prefixed
// with the local "YYYY/MM/DD HH:MM:SS " and ended with a line end when the text
// has none. Safe from any thread; lines from many threads never interleave.
void LogLine(std::string_view text);

template <class... Args> void Logf(std::string_view format, const Args&... args) {
  LogLine(Sprintf(format, args...));
}

// Logs the line, then ends the process with status 1.
[[noreturn]] void FatalLine(std::string_view text);

template <class... Args> [[noreturn]] void Fatalf(std::string_view format, const Args&... args) {
  FatalLine(Sprintf(format, args...));
}

// Tests point the logger at another descriptor (a pipe) to read what it writes.
void SetLogFd(int fd);

} // namespace brivane
