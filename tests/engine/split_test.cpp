/*
 * Checks how an idle worker is given bytes to fetch: a range handed back earlier if there is one,
 * else the rear part of a range that another worker is streaming. Each test lays out segments with
 * SplitCase::add, asks for work, and then reads the result from the new piece and from the
 * shortened victim, which are shared with the book. Segment ends are inclusive, and the size that
 * counts for a cut is end minus the position reached, one less than the bytes left. All segments
 * have to be added before work is first asked for, since the book is built at that moment.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>

#include "engine/task/log_text.h"
#include "engine/transfer/segment_book.h"

namespace zephyn {
namespace {

// A 64-bit constant, so that a product such as 300 * MiB is worked out in 64 bits.
constexpr std::int64_t MiB = 1048576;

// The segments of a task of 1 GiB with ranges, and its book once work is first asked for.
struct SplitCase {
  // Ids count up from 1 in the order of the calls, so a test with three segments expects the first
  // piece cut to have id 4. The returned pointer is also the one in the list, which lets a test
  // watch the book change the segment.
  std::shared_ptr<SegmentState> add(std::int64_t start, std::int64_t current, std::int64_t end,
                                    SegmentStatus status = SegmentStatus::Streaming,
                                    std::int64_t generation = 0) {
    auto s = std::make_shared<SegmentState>(static_cast<std::int64_t>(planned.size()) + 1, start,
                                            current, end, status, generation);
    planned.push_back(s);
    return s;
  }
  // A range cut off another, or none.
  std::shared_ptr<SegmentState> take() { return work().segment; }
  // Builds the book once and keeps it, so later calls go on from the earlier cuts.
  SegmentBook::Work work() {
    if (!book) book.emplace(planned);
    return book->takeWork(acceptRanges, totalSize);
  }

  bool acceptRanges = true;
  std::int64_t totalSize = 1 << 30;
  SegmentList planned;
  std::optional<SegmentBook> book;
};

TEST(SplitTest, CutsTheLargestStreamingRangeInHalf) {
  SplitCase c;
  c.add(0, 0, 10 * MiB - 1, SegmentStatus::Completed);
  auto victim = c.add(10 * MiB, 10 * MiB, 20 * MiB - 1, SegmentStatus::Streaming, 1);
  c.add(20 * MiB, 20 * MiB, 25 * MiB - 1);

  const SegmentBook::Work work = c.work();
  const auto piece = work.segment;
  ASSERT_TRUE(piece);
  // The count left is 10 MiB - 1 = 10485759, and half of it, rounded down, is 5242879. The victim
  // keeps 5242879 bytes and the piece gets 5242881, together the 10 MiB there were.
  const std::int64_t m = 10 * MiB + (10 * MiB - 1) / 2;
  EXPECT_EQ(victim->end.load(), m - 1);
  EXPECT_EQ(piece->start, m);
  EXPECT_EQ(piece->current.load(), m);
  EXPECT_EQ(piece->end.load(), 20 * MiB - 1);
  EXPECT_EQ(piece->id, 4);
  // One more than the victim's generation, which was set to 1 above.
  EXPECT_EQ(piece->generation, 2);
  EXPECT_EQ(piece->getStatus(), SegmentStatus::Streaming);

  ASSERT_TRUE(work.split);
  EXPECT_EQ(work.split->victimId, 2);
  // The value is the victim's count before the cut, 10485759, which two decimals round up to
  // 10.00.
  EXPECT_EQ(formatBytesSimple(work.split->bytesLeft), "10.00 MB");
  const std::vector<SegmentSnapshot> s = c.book->snapshots();
  ASSERT_EQ(s.size(), 4u);
  // The piece goes to the end of the list and not beside its victim, so the list is in order of id
  // and not of position. The two ranges must meet without a gap or an overlap.
  EXPECT_EQ(s[1].end, s[3].start - 1);

  // The next idle worker cuts again, now the largest of what is left.
  auto second = c.take();
  // The counts are now 5242878 for the victim, 5242879 for the third segment and 5242880 for the
  // piece, so the piece just cut off is the largest.
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, 5);
}

TEST(SplitTest, ThresholdIsTwoMebibytesLeft) {
  {
    SplitCase c;
    c.add(0, 0, 2097151 - 1);                    // remaining count 2097150
    c.add(4 * MiB, 4 * MiB, 4 * MiB + 2097151);  // 2097151: just below
    EXPECT_FALSE(c.take());
  }
  {
    SplitCase c;
    auto victim = c.add(0, 0, 2097152);  // remaining count 2097152
    auto piece = c.take();
    ASSERT_TRUE(piece);
    // The cut falls at 1048576, half the count. One is added because the ends are inclusive: the
    // victim keeps bytes 0 to 1048575, and the piece has 1048576 to 2097152.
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
    auto piece = c.take();
    ASSERT_TRUE(piece);
    // The victim has more left in all, but only 4 MiB - 1 beyond its arrived bytes against 6 MiB -
    // 1 for the other, so the other is the one cut.
    EXPECT_EQ(piece->start, 12 * MiB + (6 * MiB - 1) / 2);
    EXPECT_EQ(other->end.load(), piece->start - 1);
    EXPECT_EQ(victim->end.load(), 12 * MiB - 1);
  }
  // What is left beyond the arrived bytes is below the threshold: no cut.
  {
    SplitCase c;
    auto victim = c.add(0, 0, 10 * MiB - 1);
    // Leaves 10 MiB - 1 - (8 MiB + 1) = 2097150 beyond the arrived bytes, two short of the
    // threshold.
    victim->arrived.store(8 * MiB + 1);
    EXPECT_FALSE(c.take());
    EXPECT_EQ(victim->end.load(), 10 * MiB - 1);
  }
  // Otherwise the cut lies above them.
  {
    SplitCase c;
    auto victim = c.add(0, 0, 10 * MiB - 1);
    victim->arrived.store(4 * MiB);
    const SegmentBook::Work work = c.work();
    ASSERT_TRUE(work.segment);
    EXPECT_EQ(work.segment->start, 4 * MiB + (6 * MiB - 1) / 2);
    EXPECT_EQ(victim->end.load(), work.segment->start - 1);
    // What the victim had left, the arrived bytes included.
    EXPECT_EQ(work.split->bytesLeft, 10 * MiB - 1);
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
  // A request that reaches the middle or passes it moves the cut to the byte after its end, but
  // only if the count left from there is at least kMinRemainingToSplit. An end at e -
  // kMinRemainingToSplit - 1 leaves exactly that much; one byte later it is one too few, and the
  // cut goes back to the middle.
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
    const SegmentBook::Work work = c.work();
    ASSERT_TRUE(work.segment) << k.name;
    EXPECT_EQ(work.segment->start, k.wantCut) << k.name;
    EXPECT_EQ(victim->end.load(), k.wantCut - 1) << k.name;
    EXPECT_EQ(work.segment->end.load(), e) << k.name;
    // The victim's remaining count before the cut, wherever the cut lies.
    EXPECT_EQ(work.split->bytesLeft, e) << k.name;
  }
}

TEST(SplitTest, OnlyStreamingSegmentsAreCutAndTiesGoToTheEarlier) {
  // The three segments that are not streaming have 100 MiB each, ten times what the streaming ones
  // have, so size alone would pick one of them. The last two have equal counts, and the first of
  // them must be cut.
  SplitCase c;
  c.add(0, 0, 100 * MiB, SegmentStatus::Retrying);
  c.add(100 * MiB, 100 * MiB, 200 * MiB, SegmentStatus::Error);
  c.add(200 * MiB, 200 * MiB, 300 * MiB, SegmentStatus::Paused);
  auto first = c.add(300 * MiB, 300 * MiB, 310 * MiB);
  auto second = c.add(310 * MiB, 310 * MiB, 320 * MiB);
  auto piece = c.take();
  ASSERT_TRUE(piece);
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
  // The segments have 100 MiB each, well over the threshold, so a refusal can come only from the
  // condition that the case names.
  for (const Case& k :
       {Case{"no range support", false, 1 << 30, 1}, Case{"unknown size", true, -1, 1},
        Case{"size 0", true, 0, 1}, Case{"64 segments", true, 1 << 30, 64}}) {
    SplitCase c;
    c.acceptRanges = k.ranges;
    c.totalSize = k.size;
    for (int i = 0; i < k.segments; ++i)
      c.add(i * 100 * MiB, i * 100 * MiB, (i + 1) * 100 * MiB - 1);
    EXPECT_FALSE(c.take()) << k.name;
  }
  // 63 segments leave room for exactly one more.
  SplitCase c;
  for (int i = 0; i < 63; ++i) c.add(i * 100 * MiB, i * 100 * MiB, (i + 1) * 100 * MiB - 1);
  auto piece = c.take();
  ASSERT_TRUE(piece);
  EXPECT_EQ(piece->id, 64);
  // The piece just taken made the number of segments 64, so the limit counts pieces as well as
  // planned segments.
  EXPECT_FALSE(c.take());
}

TEST(SplitTest, AHandedBackRangeIsTakenWholeBeforeAnyCut) {
  SplitCase c;
  c.add(0, 0, 100 * MiB);
  auto waiting = c.add(100 * MiB, 150 * MiB, 200 * MiB);
  // Cuts the first range, which has 100 MiB left against 50 MiB for the other, so the waiting
  // range is still whole when it is parked.
  c.take();  // the book exists from here on
  c.book->park(*waiting);
  EXPECT_EQ(waiting->getStatus(), SegmentStatus::Paused);
  const SegmentBook::Work work = c.work();
  // The very same segment comes back, with its position kept, although the first range is still
  // large enough to cut. Nothing was cut, so there is no split to report.
  EXPECT_EQ(work.segment, waiting);
  EXPECT_FALSE(work.split);
  EXPECT_EQ(waiting->getStatus(), SegmentStatus::Streaming);
  // Handing the range out must also take it off the parked list, or a second worker could be given
  // the same bytes.
  EXPECT_TRUE(c.book->takeParked().empty());
}

}  // namespace
}  // namespace zephyn
