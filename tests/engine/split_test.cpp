/*
 * Tests how a download task hands part of a running segment's range to an idle worker. Each test
 * lays out segments by hand, calls tryStealSegmentWork directly, with no transfer running, and
 * compares the shortened victim with the new piece. A successful call moves the victim's end,
 * appends a segment, counts the split and logs a note, while a refused one returns null. Range
 * ends are inclusive, so victim and piece meet without a gap when the victim's end is one below
 * the piece's start.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "task_fixture.h"

namespace zephyn {
namespace {

constexpr std::int64_t MiB = 1048576;

struct SplitCase {
  std::shared_ptr<DownloadTask> task =
      test::makeTask("/nonexistent", nullptr, {.totalSize = 1 << 30});
  // Ids follow position, starting at 1, so the segment at index 1 is #2. Call this before
  // stealing: a stolen piece is appended to the same list and takes the next id.
  std::shared_ptr<SegmentState> add(std::int64_t start, std::int64_t current, std::int64_t end,
                                    SegmentStatus status = SegmentStatus::Streaming,
                                    std::int64_t generation = 0) {
    auto s = std::make_shared<SegmentState>(static_cast<std::int64_t>(task->segments.size()) + 1,
                                            start, current, end, status, generation);
    task->segments.push_back(s);
    // The task holds the same object, so a test sees the shortened end through this pointer.
    return s;
  }
};

TEST(SplitTest, CutsTheLargestStreamingRangeInHalf) {
  SplitCase c;
  c.add(0, 0, 10 * MiB - 1, SegmentStatus::Completed);
  // The finished segment spans just as many bytes and comes first, so choosing by size alone would
  // pick it. Generation 1 here is what makes the piece's generation 2.
  auto victim = c.add(10 * MiB, 10 * MiB, 20 * MiB - 1, SegmentStatus::Streaming, 1);
  c.add(20 * MiB, 20 * MiB, 25 * MiB - 1);

  auto piece = c.task->tryStealSegmentWork();
  ASSERT_TRUE(piece);
  // The cut is the current position plus half of (end - current), rounded down. Here that is
  // 10485760 + 5242879 = 15728639, which leaves the victim 5242879 bytes and gives the piece
  // 5242881.
  const std::int64_t m = 10 * MiB + (10 * MiB - 1) / 2;
  EXPECT_EQ(victim->end.load(), m - 1);
  EXPECT_EQ(piece->start, m);
  EXPECT_EQ(piece->current.load(), m);
  EXPECT_EQ(piece->end.load(), 20 * MiB - 1);
  EXPECT_EQ(piece->id, 4);
  EXPECT_EQ(piece->generation, 2);
  EXPECT_EQ(piece->getStatus(), SegmentStatus::Streaming);

  TaskSnapshot s = c.task->Snapshot();
  EXPECT_EQ(s.dynamicSplits, 1);
  ASSERT_EQ(s.segments.size(), 4u);
  EXPECT_EQ(s.segments[1].end, s.segments[3].start - 1);
  ASSERT_FALSE(s.logs.empty());
  EXPECT_EQ(s.logs.back().level, "split");
  EXPECT_EQ(s.logs.back().message,
            "[동적분할] 세그먼트 #4 생성 (세그먼트 #2의 남은 10.00 MB 절반 분할 가속)");

  // The next idle worker cuts again, now the largest of what is left.
  auto second = c.task->tryStealSegmentWork();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, 5);
  EXPECT_EQ(c.task->Snapshot().dynamicSplits, 2);
}

TEST(SplitTest, ThresholdIsTwoMebibytesLeft) {
  {
    SplitCase c;
    c.add(0, 0, 2097151 - 1);                    // remaining count 2097150
    c.add(4 * MiB, 4 * MiB, 4 * MiB + 2097151);  // 2097151: just below
    EXPECT_FALSE(c.task->tryStealSegmentWork());
    EXPECT_EQ(c.task->Snapshot().dynamicSplits, 0);
  }
  {
    SplitCase c;
    // The remaining count is end - current, one less than the bytes left, because the end is
    // inclusive. With 2097152 the cut falls at 1048576: the victim keeps bytes 0 to 1048575 and
    // the piece gets the other 1048577.
    auto victim = c.add(0, 0, 2097152);  // remaining count 2097152
    auto piece = c.task->tryStealSegmentWork();
    ASSERT_TRUE(piece);
    EXPECT_EQ(victim->end.load() + 1 - victim->current.load(), 1048576);
    EXPECT_EQ(piece->end.load() + 1 - piece->start, 1048577);
  }
}

TEST(SplitTest, BytesThatHaveArrivedForAVictimStayWithIt) {
  // 12 MiB left, 8 of them already here: the cut halves the 4 MiB beyond them.
  {
    SplitCase c;
    auto victim = c.add(0, 0, 12 * MiB - 1);
    victim->arrived.store(8 * MiB);
    auto other = c.add(12 * MiB, 12 * MiB, 18 * MiB - 1);  // 6 MiB left, none here yet
    auto piece = c.task->tryStealSegmentWork();
    ASSERT_TRUE(piece);
    // By plain remaining count the first segment would win, 12 MiB to 6. Measured beyond the
    // arrived bytes it has only 4 MiB, so the second one is cut.
    EXPECT_EQ(piece->start, 12 * MiB + (6 * MiB - 1) / 2);
    EXPECT_EQ(other->end.load(), piece->start - 1);
    EXPECT_EQ(victim->end.load(), 12 * MiB - 1);
  }
  // What is left beyond the arrived bytes is below the threshold: no cut.
  {
    SplitCase c;
    auto victim = c.add(0, 0, 10 * MiB - 1);
    // Leaves 2 MiB - 2 as the count beyond the arrived bytes, although the segment as a whole is
    // far above the threshold.
    victim->arrived.store(8 * MiB + 1);
    EXPECT_FALSE(c.task->tryStealSegmentWork());
    EXPECT_EQ(victim->end.load(), 10 * MiB - 1);
  }
  // Otherwise the cut lies above them.
  {
    SplitCase c;
    auto victim = c.add(0, 0, 10 * MiB - 1);
    victim->arrived.store(4 * MiB);
    auto piece = c.task->tryStealSegmentWork();
    ASSERT_TRUE(piece);
    // Half of the stretch beyond 4 MiB is added to 4 MiB, so the cut is at 7340031. A plain middle
    // would be 5242879.
    EXPECT_EQ(piece->start, 4 * MiB + (6 * MiB - 1) / 2);
    EXPECT_EQ(victim->end.load(), piece->start - 1);
    // The note names what the victim had left, the arrived bytes included.
    EXPECT_EQ(c.task->Snapshot().logs.back().message,
              "[동적분할] 세그먼트 #2 생성 (세그먼트 #1의 남은 10.00 MB 절반 분할 가속)");
  }
}

TEST(SplitTest, ACutThatWouldFallInsideTheRequestUnderWayMovesToItsEnd) {
  // A victim at 0 with 20 MiB left; its middle is 10 MiB - 1 byte.
  const std::int64_t e = 20 * MiB - 1;
  const std::int64_t middle = e / 2;
  struct Case {
    std::string name;
    std::int64_t requestEnd;
    std::int64_t wantCut;
  };
  // Moving the cut to the request's end lets that request finish whole. It happens only if the
  // request passes the middle and the count beyond it still reaches kMinRemainingToSplit. The
  // fifth case leaves exactly that count; one byte further, in the sixth, it is one short and the
  // cut falls back to the middle.
  for (const Case& k : {
           Case{"no request under way", -1, middle},
           Case{"the request ends below the middle", 6 * MiB - 1, middle},
           Case{"the request ends just below the middle", middle - 1, middle},
           Case{"the request reaches past the middle", 14 * MiB - 1, 14 * MiB},
           Case{"the rest beyond it is just worth a range", e - kMinRemainingToSplit - 1,
                e - kMinRemainingToSplit},
           Case{"the rest beyond it is too small", e - kMinRemainingToSplit, middle},
           Case{"the request runs to the end", e, middle},
       }) {
    SplitCase c;
    auto victim = c.add(0, 0, e);
    victim->requestEnd.store(k.requestEnd);
    auto piece = c.task->tryStealSegmentWork();
    ASSERT_TRUE(piece) << k.name;
    EXPECT_EQ(piece->start, k.wantCut) << k.name;
    EXPECT_EQ(victim->end.load(), k.wantCut - 1) << k.name;
    EXPECT_EQ(piece->end.load(), e) << k.name;
    // The note names the victim's remaining count before the cut, wherever the cut lies.
    EXPECT_EQ(c.task->Snapshot().logs.back().message,
              "[동적분할] 세그먼트 #2 생성 (세그먼트 #1의 남은 20.00 MB 절반 분할 가속)")
        << k.name;
  }
}

TEST(SplitTest, OnlyStreamingSegmentsAreCutAndTiesGoToTheEarlier) {
  SplitCase c;
  // The three segments that are not streaming have ten times as much left as the streaming ones,
  // so a missing status check would show up as a wrong victim.
  c.add(0, 0, 100 * MiB, SegmentStatus::Retrying);
  c.add(100 * MiB, 100 * MiB, 200 * MiB, SegmentStatus::Error);
  c.add(200 * MiB, 200 * MiB, 300 * MiB, SegmentStatus::Paused);
  auto first = c.add(300 * MiB, 300 * MiB, 310 * MiB);
  auto second = c.add(310 * MiB, 310 * MiB, 320 * MiB);
  auto piece = c.task->tryStealSegmentWork();
  ASSERT_TRUE(piece);
  // Both candidates have a count of 10 MiB. A later segment replaces the choice only if it has
  // strictly more left.
  EXPECT_LT(first->end.load(), 310 * MiB);
  EXPECT_EQ(second->end.load(), 320 * MiB);
}

TEST(SplitTest, NoSplitWithoutRangesSizeOrRoom) {
  struct Case {
    std::string name;
    bool ranges;
    std::int64_t size;
    int segments;
  };
  for (const Case& k :
       {Case{"no range support", false, 1 << 30, 1}, Case{"unknown size", true, -1, 1},
        Case{"size 0", true, 0, 1}, Case{"64 segments", true, 1 << 30, 64}}) {
    SplitCase c;
    // Overrides the record before the steal, so the check must read these values at the time of
    // the call.
    c.task->record.acceptRanges = k.ranges;
    c.task->record.totalSize = k.size;
    // At 100 MiB apiece the segments are well above the threshold, so a refusal can only come from
    // the condition under test.
    for (int i = 0; i < k.segments; ++i)
      c.add(i * 100 * MiB, i * 100 * MiB, (i + 1) * 100 * MiB - 1);
    EXPECT_FALSE(c.task->tryStealSegmentWork()) << k.name;
  }
  // 63 segments leave room for exactly one more.
  SplitCase c;
  for (int i = 0; i < 63; ++i) c.add(i * 100 * MiB, i * 100 * MiB, (i + 1) * 100 * MiB - 1);
  auto piece = c.task->tryStealSegmentWork();
  ASSERT_TRUE(piece);
  EXPECT_EQ(piece->id, 64);
  // The list now holds 64 segments, and the cap refuses although large streaming ranges remain.
  EXPECT_FALSE(c.task->tryStealSegmentWork());
}

TEST(SplitTest, LogKeepsTheNewest80Entries) {
  SplitCase c;
  for (int i = 0; i < 79; ++i) c.task->addLog(loglevel::kInfo, fmt::format("line {}", i));
  c.add(0, 0, 1 << 30);
  ASSERT_TRUE(c.task->tryStealSegmentWork());
  ASSERT_TRUE(c.task->tryStealSegmentWork());
  auto logs = c.task->Snapshot().logs;
  ASSERT_EQ(logs.size(), 80u);
  EXPECT_EQ(logs.front().message, "line 1");
  EXPECT_EQ(logs.back().level, "split");
}

}  // namespace
}  // namespace zephyn
