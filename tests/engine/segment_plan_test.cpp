/*
 * Checks the arithmetic around a transfer: cutting a file into segments, fitting saved segments to
 * the part file that is really there, wording byte counts and spacing retries. Plans and saved
 * segments are lists of shared SegmentState objects, and prepareResumedSegments changes those
 * objects in place as well as returning the bytes kept. The tests therefore look at both the
 * returned sum and the segments afterwards.
 */
#include "engine/transfer/segment_plan.h"

#include <gtest/gtest.h>

#include "engine/task/log_text.h"
#include "engine/task/task.h"

namespace zephyn {
namespace {

constexpr std::int64_t MiB = 1048576;

// Both ends are inclusive, so a range of one byte has start equal to end, and an end of -1 marks a
// range without a known end.
struct Range {
  std::int64_t start;
  std::int64_t end;
  bool operator==(const Range&) const = default;
};

// Loads the atomic end of each segment into a plain value, so that a whole plan can be compared
// with one equality test.
std::vector<Range> rangesOf(const SegmentList& plan) {
  std::vector<Range> out;
  for (const auto& s : plan) out.push_back({s->start, s->end.load()});
  return out;
}

TEST(SegmentPlanTest, CutsTheFileIntoEqualRangesWithTheRemainderLast) {
  struct Case {
    std::string name;
    std::int64_t size;
    bool ranges;
    std::int64_t connections;
    std::vector<Range> want;
  };
  // 100 MiB divides evenly into eight parts of 13107200 bytes, so the first range is 0 to 13107199
  // and no remainder is left for the last.
  const std::int64_t eighth = 100 * MiB / 8;
  std::vector<Range> eightOf100MiB;
  for (int i = 0; i < 8; ++i) eightOf100MiB.push_back({i * eighth, (i + 1) * eighth - 1});
  std::vector<Range> eightOf4MiB;
  for (int i = 0; i < 8; ++i) eightOf4MiB.push_back({i * MiB / 2, (i + 1) * MiB / 2 - 1});

  // For 1000000 bytes, three ranges of 333333 leave one byte over, and the last range takes it:
  // 666666 to 999999 is 333334 bytes. Four ranges would be 250000 bytes each, less than 256 KiB,
  // which is why eight connections do not give more segments here.
  for (const Case& c : {
           Case{"100 MiB, 8 connections", 100 * MiB, true, 8, eightOf100MiB},
           Case{"1000000 bytes: 3 segments",
                1000000,
                true,
                8,
                {{0, 333332}, {333333, 666665}, {666666, 999999}}},
           Case{"below 512 KiB: one segment", 300000, true, 8, {{0, 299999}}},
           Case{"exactly 256 KiB", 262144, true, 8, {{0, 262143}}},
           Case{"tiny file", 10, true, 8, {{0, 9}}},
           Case{"0 connections plan 8", 4 * MiB, true, 0, eightOf4MiB},
           Case{"negative connections plan 8", 4 * MiB, true, -3, eightOf4MiB},
           Case{"one connection", 4 * MiB, true, 1, {{0, 4 * MiB - 1}}},
           Case{"no range support", 100 * MiB, false, 8, {{0, 100 * MiB - 1}}},
           Case{"unknown size", -1, true, 8, {{0, -1}}},
           Case{"size not probed", 0, true, 8, {{0, -1}}},
       }) {
    SegmentList plan = planSegments(c.size, c.ranges, c.connections);
    EXPECT_EQ(rangesOf(plan), c.want) << c.name;
    for (std::size_t i = 0; i < plan.size(); ++i) {
      // Ids count from 1, not 0, and a fresh segment's offset stands at its own start, so nothing
      // counts as received yet.
      EXPECT_EQ(plan[i]->id, static_cast<std::int64_t>(i) + 1) << c.name;
      EXPECT_EQ(plan[i]->current.load(), plan[i]->start) << c.name;
      EXPECT_EQ(plan[i]->generation, 0) << c.name;
      EXPECT_EQ(plan[i]->getStatus(), SegmentStatus::Streaming) << c.name;
    }
  }
}

std::shared_ptr<SegmentState> seg(std::int64_t id, std::int64_t start, std::int64_t current,
                                  std::int64_t end, SegmentStatus status) {
  return std::make_shared<SegmentState>(id, start, current, end, status, 0);
}

TEST(SegmentPlanTest, ResumedSegmentsCountOnlyBytesInTheirRangeAndInTheFile) {
  // A split may leave a segment's offset past its end; it counts only its own range.
  SegmentList segments = {seg(1, 0, 120, 99, SegmentStatus::Paused),
                          seg(2, 100, 150, 199, SegmentStatus::Error),
                          seg(3, 200, 200, 299, SegmentStatus::Retrying)};
  // The third argument is the length of the part file. The first segment's offset of 120 counts as
  // 100 bytes because its range ends at 99, the second adds 150 - 100, and the third has received
  // nothing.
  EXPECT_EQ(prepareResumedSegments(segments, true, 300), 100 + 50);
  EXPECT_EQ(segments[0]->getStatus(), SegmentStatus::Completed);
  EXPECT_EQ(segments[1]->getStatus(), SegmentStatus::Streaming);
  EXPECT_EQ(segments[2]->getStatus(), SegmentStatus::Streaming);
  EXPECT_EQ(segments[1]->current.load(), 150);

  // The part file went missing: nothing it claimed is trusted.
  SegmentList lost = {seg(1, 0, 100, 99, SegmentStatus::Completed),
                      seg(2, 100, 150, 199, SegmentStatus::Paused)};
  // With a length of 0 each offset goes back to its own segment's start, not to the start of the
  // file, and even a Completed segment streams again.
  EXPECT_EQ(prepareResumedSegments(lost, true, 0), 0);
  EXPECT_EQ(lost[0]->current.load(), 0);
  EXPECT_EQ(lost[1]->current.load(), 100);
  EXPECT_EQ(lost[0]->getStatus(), SegmentStatus::Streaming);

  // A shortened part file: what lies beyond its end is fetched again.
  SegmentList cut = {seg(1, 0, 100, 99, SegmentStatus::Completed),
                     seg(2, 100, 180, 199, SegmentStatus::Paused)};
  // The file ends at 130, inside the second segment, so that offset drops from 180 to 130 and 30
  // of its bytes still count.
  EXPECT_EQ(prepareResumedSegments(cut, true, 130), 100 + 30);
  EXPECT_EQ(cut[1]->current.load(), 130);

  // Without range support an unfinished segment starts over; a finished one is kept.
  SegmentList single = {seg(1, 0, 5000, 9999, SegmentStatus::Paused)};
  EXPECT_EQ(prepareResumedSegments(single, false, 10000), 0);
  EXPECT_EQ(single[0]->current.load(), 0);
  SegmentList done = {seg(1, 0, 10000, 9999, SegmentStatus::Paused)};
  // Offset 10000 is one past the inclusive end 9999, which makes the segment finished although its
  // saved status is Paused.
  EXPECT_EQ(prepareResumedSegments(done, false, 10000), 10000);
  EXPECT_TRUE(allSegmentsFinished(done));
  // An empty list is not finished; otherwise a task without a plan would look complete.
  EXPECT_FALSE(allSegmentsFinished({}));
}

TEST(LogTextTest, FormatBytesSimple) {
  struct Case {
    std::int64_t bytes;
    std::string text;
  };
  // The unit is chosen before rounding: 1048575 is one byte short of a MiB, so it stays in KB and
  // rounds to 1024.00.
  for (const Case& c :
       {Case{-1, "알 수 없음"}, Case{0, "0 B"}, Case{512, "512 B"}, Case{1023, "1023 B"},
        Case{1024, "1.00 KB"}, Case{1536, "1.50 KB"}, Case{1048575, "1024.00 KB"},
        Case{10 * MiB, "10.00 MB"}, Case{3 * 1024 * MiB, "3.00 GB"}, Case{INT64_MAX, "8.00 EB"}}) {
    EXPECT_EQ(formatBytesSimple(c.bytes), c.text) << c.bytes;
  }
  // Blank text is replaced by the fallback, but text that is kept comes back with its spaces
  // untouched.
  EXPECT_EQ(nonEmpty("  nginx ", "CDN"), "  nginx ");
  EXPECT_EQ(nonEmpty(" \t", "CDN"), "CDN");
  EXPECT_EQ(nonEmpty("", "CDN"), "CDN");
}

TEST(RetryScheduleTest, WaitsGrowQuadraticallyUpToFiveSeconds) {
  TransferTimings production;
  std::vector<std::int64_t> waits;
  // The wait is 400 ms times the square of the attempt: 400, 1600 and 3600, then 6400 for the
  // fourth, which the limit cuts to 5000.
  for (int i = 1; i <= kMaxSegmentRetries; ++i) waits.push_back(retryDelay(production, i).count());
  EXPECT_EQ(waits, (std::vector<std::int64_t>{400, 1600, 3600, 5000, 5000, 5000}));
}

}  // namespace
}  // namespace zephyn
