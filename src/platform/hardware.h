#pragma once
// The machine's profile (measured once), the per-file connection recommendation, disk space and
// the default download folder.
#include <cstdint>
#include <string>

#include "base/json.h"
#include "platform/process.h"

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

struct DiskSpaceInfo {
  std::uint64_t freeBytes = 0;
  std::uint64_t totalBytes = 0;
  std::string drive = "/";
};

// The raw facts a platform reports; the tier follows from them.
struct HardwareFacts {
  std::int64_t logicalCores = 0;    // < 1: unknown
  std::uint64_t totalRamBytes = 0;  // 0: unknown
  std::string cpuName;              // empty: unknown
};

inline constexpr std::int64_t kFallbackLogicalCores = 4;
inline constexpr std::uint64_t kFallbackRamBytes = 8ULL << 30;
inline constexpr const char* kFallbackCpuName = "Apple Silicon (M-Series)";

// Measured on the first call and kept, unchanged, for the life of the process.
const HardwareProfile& GetHardwareProfile();
// The profile for given facts, with the fallbacks for unknown ones.
HardwareProfile profileFromFacts(const HardwareFacts& facts);

// Logical processors this process may run on.
std::int64_t availableLogicalProcessors();
// Linux: memory from <procRoot>/meminfo, the processor from <procRoot>/cpuinfo.
HardwareFacts linuxHardwareFacts(const std::string& procRoot, std::int64_t logicalCores);
// macOS: memory and processor from "sysctl".
HardwareFacts macHardwareFacts(const ToolRunner& run, std::int64_t logicalCores);
// The facts of the platform the engine was built for.
HardwareFacts detectHardwareFacts();

struct ThreadRecommendation {
  std::int64_t count = 0;
  std::string note;
};
// The count never depends on the size; the size only changes the wording of the note.
ThreadRecommendation RecommendThreadsForFileSize(std::int64_t fileSize);
ThreadRecommendation recommendationFor(const HardwareProfile& profile, std::int64_t fileSize);

// Free and total space of the volume holding `path` (falling back to "/").
DiskSpaceInfo GetDiskSpace(const std::string& path);
// The default download folder, created when missing (see paths.h for where it lies).
std::string DefaultDownloadsDir();

Json toJson(const HardwareProfile& profile);
Json toJson(const DiskSpaceInfo& disk);

}  // namespace zephyn
