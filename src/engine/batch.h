#pragma once
// Numbered address patterns: "file[01-10].zip" expands to ten addresses.
#include <string>
#include <string_view>
#include <vector>

namespace zephyn {

inline constexpr long long kMaxBatchSpan = 500;

// Expands the first "[start-end]" range; never empty (an unusable range gives the pattern).
std::vector<std::string> ExpandBatchPattern(std::string_view pattern);

}  // namespace zephyn
