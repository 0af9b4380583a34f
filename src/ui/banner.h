#pragma once

#include <string>

namespace brivane {

// The start-up banner, lines separated by "\n" only.
std::string GenerateBanner();

} // namespace brivane
