/*
 * Feeds hand-made machine facts to profileFromFacts and checks the tier, the fallbacks and the
 * text that come out, then passes such a profile to recommendationFor for the per-file advice. The
 * facts are arguments, not readings, so the results do not depend on the machine that runs the
 * tests. The Korean strings are compared whole, so a change of wording, spacing or number format
 * fails here.
 */
#include "engine/hardware_profile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zephyn {
namespace {

constexpr std::uint64_t GiB = 1ULL << 30;

struct TierCase {
  std::int64_t cores;
  std::uint64_t ram;
  const char* label;
  std::int64_t connections, concurrent, maxConnections;
};

TEST(HardwareProfile, TierIsTheFirstRowWhoseCoresAndMemoryBothSuffice) {
  // Both bounds are inclusive: 12 cores with exactly 14 GiB reach the second tier, and one byte
  // less drops to the third. A surplus of one fact never makes up for the other, as 6 cores with
  // 128 GiB show.
  const TierCase cases[] = {
      {16, 24 * GiB, "울트라 멀티코어 워크스테이션", 24, 6, 32},
      {16, 16 * GiB, "하이퍼포먼스 시스템", 16, 5, 32},
      {12, 14 * GiB, "하이퍼포먼스 시스템", 16, 5, 32},
      {12, 14 * GiB - 1, "옵티멈 퍼포먼스 시스템", 12, 4, 24},
      {10, 32 * GiB, "옵티멈 퍼포먼스 시스템", 12, 4, 24},
      {8, 8 * GiB, "옵티멈 퍼포먼스 시스템", 12, 4, 24},
      {8, 6 * GiB, "스탠다드 멀티스레드 시스템", 8, 3, 16},
      {6, 128 * GiB, "스탠다드 멀티스레드 시스템", 8, 3, 16},
      {3, 64 * GiB, "라이트 시스템", 4, 2, 8},
      {0, 64 * GiB, "스탠다드 멀티스레드 시스템", 8, 3, 16},  // unknown cores count as 4
  };
  for (const TierCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cores << " cores, " << c.ram << " bytes");
    HardwareProfile p = profileFromFacts({c.cores, c.ram, "CPU"});
    EXPECT_EQ(p.tierLabel, c.label);
    EXPECT_EQ(p.recommendedConnections, c.connections);
    EXPECT_EQ(p.recommendedConcurrent, c.concurrent);
    EXPECT_EQ(p.maxRecommendedConns, c.maxConnections);
  }
}

TEST(HardwareProfile, UnknownFactsFallBackAndTheReasonNamesTheMachine) {
  HardwareProfile p = profileFromFacts({});
  EXPECT_EQ(p.logicalCores, 4);
  EXPECT_EQ(p.totalRamBytes, 8 * GiB);
  // With no reading of free memory, half of the total stands in for it.
  EXPECT_EQ(p.availRamBytes, 4 * GiB);
  EXPECT_DOUBLE_EQ(p.totalRamGB, 8.0);
  EXPECT_EQ(p.cpuName, "Apple Silicon (M-Series)");
  EXPECT_EQ(p.recommendationReason,
            "Apple Silicon (M-Series) (4 논리 코어 · 8.0 GB RAM) 환경에 맞춰 대역폭을 극대화하는 "
            "파일당 8 스레드(동시 3개 작업)를 추천합니다.");

  HardwareProfile odd = profileFromFacts({8, 8 * GiB + 1, "X"});
  EXPECT_EQ(odd.availRamBytes, 4 * GiB);  // rounded down
}

TEST(ThreadRecommendation, CountIgnoresSizeAndNoteDescribesIt) {
  HardwareProfile p = profileFromFacts({8, 16 * GiB, "CPU"});
  // Zero and negative sizes mean unknown, so the note leaves the size out; 1 GiB is printed as
  // 1024.0 MB.
  ThreadRecommendation unknown = recommendationFor(p, 0);
  ThreadRecommendation oneGiB = recommendationFor(p, 1LL << 30);
  EXPECT_EQ(unknown.count, 12);
  EXPECT_EQ(oneGiB.count, 12);
  EXPECT_EQ(unknown.note, "시스템 사양(8코어 · 16GB RAM) 기준 12 스레드 권장");
  EXPECT_EQ(recommendationFor(p, -1).note, unknown.note);
  EXPECT_EQ(oneGiB.note,
            "시스템 사양(8코어 · 16GB RAM) 및 파일 크기(1024.0 MB) 맞춤 12 스레드 권장");
}

}  // namespace
}  // namespace zephyn
