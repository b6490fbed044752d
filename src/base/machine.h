#pragma once
// What the machine reports about itself: the platform layer measures these facts, the engine
// draws its recommendations from them.
#include <cstdint>
#include <string>

namespace zephyn {

// The raw facts a platform reports; the engine's hardware profile follows from them.
struct HardwareFacts {
  std::int64_t logicalCores = 0;    // < 1: unknown
  std::uint64_t totalRamBytes = 0;  // 0: unknown
  std::string cpuName;              // empty: unknown
};

struct DiskSpaceInfo {
  std::uint64_t freeBytes = 0;
  std::uint64_t totalBytes = 0;
  std::string drive = "/";
};

}  // namespace zephyn
