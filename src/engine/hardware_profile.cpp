/*
 * Turns measured machine facts into a profile and a suggested number of connections. Unknown facts
 * are replaced first, then the tier table is searched with the completed core count and memory,
 * and the row found supplies both the numbers and the text. The per-file recommendation reads a
 * finished profile and does no search of its own. No state is kept, so equal inputs give equal
 * results.
 */
#include "engine/hardware_profile.h"

#include <iterator>

#include <fmt/format.h>

namespace zephyn {
namespace {

constexpr double kBytesPerGiB = 1024.0 * 1024.0 * 1024.0;
constexpr double kBytesPerMiB = 1024.0 * 1024.0;

// Both minimums are inclusive and both must hold. Rows go from most to least demanding, as the
// search stops at the first match.
struct Tier {
  std::int64_t minCores;
  double minGB;
  const char* label;
  std::int64_t connections;
  std::int64_t concurrent;
  std::int64_t maxConnections;
};

// The first row whose conditions hold wins; the last always does.
constexpr Tier kTiers[] = {
    {16, 24, "울트라 멀티코어 워크스테이션", 24, 6, 32},
    {12, 14, "하이퍼포먼스 시스템", 16, 5, 32},
    {8, 7, "옵티멈 퍼포먼스 시스템", 12, 4, 24},
    {4, 0, "스탠다드 멀티스레드 시스템", 8, 3, 16},
    {0, 0, "라이트 시스템", 4, 2, 8},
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
  // Replaced before the tier is chosen. With nothing known, 4 cores and 8 GB match the fourth row:
  // 8 connections, 3 tasks, at most 32 / 2 = 16 connections.
  p.logicalCores = facts.logicalCores < 1 ? kFallbackLogicalCores : facts.logicalCores;
  p.totalRamBytes = facts.totalRamBytes == 0 ? kFallbackRamBytes : facts.totalRamBytes;
  p.availRamBytes = p.totalRamBytes >> 1;
  p.totalRamGB = static_cast<double>(p.totalRamBytes) / kBytesPerGiB;
  const Tier& tier = tierFor(p.logicalCores, p.totalRamGB);
  p.tierLabel = tier.label;
  p.recommendedConnections = tier.connections;
  p.recommendedConcurrent = tier.concurrent;
  p.maxRecommendedConns = tier.maxConnections;
  p.recommendationReason = fmt::format(
      "{} ({} 논리 코어 · {:.1f} GB RAM) 환경에 맞춰 대역폭을 극대화하는 파일당 {} 스레드(동시 "
      "{}개 작업)를 추천합니다.",
      p.cpuName, p.logicalCores, p.totalRamGB, p.recommendedConnections, p.recommendedConcurrent);
  return p;
}

ThreadRecommendation recommendationFor(const HardwareProfile& profile, std::int64_t fileSize) {
  ThreadRecommendation r;
  r.count = profile.recommendedConnections;
  // A size of zero or less is left out of the note. Memory is rounded to whole units here, so 15.6
  // reads as 16, while the profile's reason keeps one decimal.
  if (fileSize <= 0) {
    r.note = fmt::format("시스템 사양({}코어 · {:.0f}GB RAM) 기준 {} 스레드 권장",
                         profile.logicalCores, profile.totalRamGB, r.count);
  } else {
    r.note = fmt::format(
        "시스템 사양({}코어 · {:.0f}GB RAM) 및 파일 크기({:.1f} MB) 맞춤 {} 스레드 권장",
        profile.logicalCores, profile.totalRamGB, static_cast<double>(fileSize) / kBytesPerMiB,
        r.count);
  }
  return r;
}

}  // namespace zephyn
