#pragma once
// The machine's profile (measured once), the per-file connection recommendation, disk space and
// the default download folder.
#include <cstdint>
#include <string>
#include <utility>

#include "base/json.h"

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
  std::int64_t logicalCores = 0;  // < 1: unknown
  std::uint64_t totalRamBytes = 0;  // 0: unknown
  std::string cpuName;  // empty: unknown
};

// Measured on the first call and kept for the life of the process.
const HardwareProfile& GetHardwareProfile();
// The profile for given facts, with the fallbacks (4 cores, 8 GiB, a fixed processor name).
HardwareProfile profileFromFacts(const HardwareFacts& facts);
// The platform's own facts (Linux: sysconf and /proc; macOS: sysctl).
HardwareFacts detectHardwareFacts();

struct ThreadRecommendation {
  std::int64_t count = 0;
  std::string note;
};
ThreadRecommendation RecommendThreadsForFileSize(std::int64_t fileSize);
ThreadRecommendation recommendationFor(const HardwareProfile& profile, std::int64_t fileSize);

DiskSpaceInfo GetDiskSpace(const std::string& path);
// The default download folder, created when missing.
std::string DefaultDownloadsDir();

Json toJson(const HardwareProfile& profile);
Json toJson(const DiskSpaceInfo& disk);

}  // namespace zephyn
