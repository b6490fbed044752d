#pragma once
// The machine's profile and the per-file connection recommendation: pure functions of the facts
// the platform reports (the app measures them once and hands the profile to the manager).
#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/machine.h"

namespace zephyn {

struct HardwareProfile {
  std::string cpuName;
  std::int64_t logicalCores = 4;
  std::uint64_t totalRamBytes = 0;
  std::uint64_t availRamBytes = 0;  // half of the total; not a measurement
  double totalRamGB = 0;
  std::string tierLabel;
  std::int64_t recommendedConnections = 8;
  std::int64_t recommendedConcurrent = 3;
  std::int64_t maxRecommendedConns = 16;
  std::string recommendationReason;
};

inline constexpr std::int64_t kFallbackLogicalCores = 4;
inline constexpr std::uint64_t kFallbackRamBytes = 8ULL << 30;
inline constexpr const char* kFallbackCpuName = "Apple Silicon (M-Series)";

// The profile for given facts, with the fallbacks for unknown ones.
HardwareProfile profileFromFacts(const HardwareFacts& facts);

struct ThreadRecommendation {
  std::int64_t count = 0;
  std::string note;
};
// The count never depends on the size; the size only changes the wording of the note.
ThreadRecommendation recommendationFor(const HardwareProfile& profile, std::int64_t fileSize);

}  // namespace zephyn
