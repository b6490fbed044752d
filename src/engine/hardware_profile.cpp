#include "engine/hardware_profile.h"
#include "base/messages.h"

#include <iterator>

#include <fmt/format.h>

namespace zephyn {
namespace {

constexpr double kBytesPerGiB = 1024.0 * 1024.0 * 1024.0;
constexpr double kBytesPerMiB = 1024.0 * 1024.0;

struct Tier {
  std::int64_t minCores;
  double minGB;
  Msg label;
  std::int64_t connections;
  std::int64_t concurrent;
  std::int64_t maxConnections;
};

// The first row whose conditions hold wins; the last always does.
constexpr Tier kTiers[] = {
    {16, 24, Msg::TierWorkstation, 24, 6, 32}, {12, 14, Msg::TierHighPerformance, 16, 5, 32},
    {8, 7, Msg::TierOptimum, 12, 4, 24},       {4, 0, Msg::TierStandard, 8, 3, 16},
    {0, 0, Msg::TierLight, 4, 2, 8},
};

// 16 cores with 16 GB miss the first row, which wants 24 GB, and match the second: 16 connections,
// 5 tasks at once.
const Tier& tierFor(std::int64_t cores, double gb) {
  for (const Tier& t : kTiers) {
    if (cores >= t.minCores && gb >= t.minGB) return t;
  }
  return kTiers[std::size(kTiers) - 1];
}

}  // namespace

HardwareProfile profileFromFacts(const HardwareFacts& facts) {
  HardwareProfile p;
  p.cpuName = facts.cpuName.empty() ? kFallbackCpuName : facts.cpuName;
  p.logicalCores = facts.logicalCores < 1 ? kFallbackLogicalCores : facts.logicalCores;
  p.totalRamBytes = facts.totalRamBytes == 0 ? kFallbackRamBytes : facts.totalRamBytes;
  p.availRamBytes = p.totalRamBytes >> 1;
  p.totalRamGB = static_cast<double>(p.totalRamBytes) / kBytesPerGiB;
  const Tier& tier = tierFor(p.logicalCores, p.totalRamGB);
  p.tierLabel = text(tier.label);
  p.recommendedConnections = tier.connections;
  p.recommendedConcurrent = tier.concurrent;
  p.maxRecommendedConns = tier.maxConnections;
  p.recommendationReason = say(Msg::MachineRecommendation,
                               {p.cpuName, p.logicalCores, fmt::format("{:.1f}", p.totalRamGB),
                                p.recommendedConnections, p.recommendedConcurrent});
  return p;
}

ThreadRecommendation recommendationFor(const HardwareProfile& profile, std::int64_t fileSize) {
  ThreadRecommendation r;
  r.count = profile.recommendedConnections;
  if (fileSize <= 0) {
    r.note = say(Msg::ThreadsForMachine,
                 {profile.logicalCores, fmt::format("{:.0f}", profile.totalRamGB), r.count});
  } else {
    r.note = say(Msg::ThreadsForFile,
                 {profile.logicalCores, fmt::format("{:.0f}", profile.totalRamGB),
                  fmt::format("{:.1f}", static_cast<double>(fileSize) / kBytesPerMiB), r.count});
  }
  return r;
}

}  // namespace zephyn
