#pragma once

#include "util/error.h"
#include "util/format.h"

#include <string>
#include <string_view>

namespace brivane {

using Language = std::string;

// Creates and fills the catalogue once per process; later calls do nothing.
Status Init(const Language& language);

// Looks a message up in the configured language, then "zh-cn", then returns the
// key. Formats only when arguments are given. Callable from any thread, also
// before Init.
std::string TArgs(std::string_view key, std::span<const FmtArg> args);

template <class... Args> std::string T(std::string_view key, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return TArgs(key, {});
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    return TArgs(key, list);
  }
}

// Merges the built-in MCP texts into the catalogue; harmless to call again.
void AddMCPTranslations();

} // namespace brivane
