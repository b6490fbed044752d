#pragma once
// The synthetic test file: its size, the byte ranges it understands and the pace at which it
// is sent.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zephyn {

inline constexpr std::int64_t kMiB = 1048576;
inline constexpr std::int64_t kSandboxBlockBytes = 65536;

// "sizeMB" as a whole number of MiB from 1 to 2048; anything else 64.
std::int64_t sandboxSizeMB(std::optional<std::string_view> sizeMB);

struct SandboxRange {
  bool ranged = false;
  bool satisfiable = true;
  std::int64_t start = 0;
  std::int64_t end = 0;  // inclusive
};
// The part of a file of `total` bytes that a "Range" header asks for.
SandboxRange sandboxRange(std::optional<std::string_view> rangeHeader, std::int64_t total);

// The pause after each block, by the MiB in which the reply starts: fast, medium, slow.
std::chrono::milliseconds sandboxBlockPause(std::int64_t start);

}  // namespace zephyn
