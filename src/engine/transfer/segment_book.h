#pragma once
// The segments of one download, as its task owns them: the plan of a fresh run or the stored
// ranges of a resume, work for a connection that has none (a range handed back, else the upper
// half of the range with the most left), what is complete from the first byte, and the overlap
// checks that wait for the bytes below them.
//
// Not locked itself: its owner guards it (the task, under its lock). The segments it hands out
// are shared with the connections that transfer them, whose hot fields are atomics.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/task/task_record.h"
#include "engine/transfer/segment.h"
#include "engine/transfer/segment_plan.h"
#include "engine/transfer/written_prefix.h"

namespace zephyn {

// A task never has more segments than this, however often its ranges are cut.
inline constexpr std::size_t kMaxSegmentsPerTask = 64;

class SegmentBook {
 public:
  SegmentBook() = default;
  explicit SegmentBook(const std::vector<SegmentSnapshot>& stored);
  explicit SegmentBook(SegmentList segments) : segments_(std::move(segments)) {}

  // --- The plan --------------------------------------------------------------------------------
  bool empty() const { return segments_.empty(); }
  // In creation order; splits only append.
  const SegmentList& segments() const { return segments_; }
  // Segments of a fresh run for the resource's size and range support.
  void plan(std::int64_t totalSize, bool acceptRanges, std::int64_t maxConnections);
  // Makes the stored segments ready for another run and returns the bytes they hold; offsets
  // beyond `partLength` are not trusted.
  std::int64_t resume(bool acceptRanges, std::int64_t partLength);
  // Forgets every range and every waiting check: the transfer starts over.
  void clear();

  // --- Work ------------------------------------------------------------------------------------
  struct Split {
    std::int64_t victimId = 0;
    std::int64_t bytesLeft = 0;  // what the victim had left before the cut
  };
  struct Work {
    std::shared_ptr<SegmentState> segment;  // null: nothing worth a connection
    std::optional<Split> split;             // set when the range was cut off another
  };
  // A range that was handed back, else the upper half cut off the streaming range with the most
  // left (only with ranges and a known size).
  Work takeWork(bool acceptRanges, std::int64_t totalSize);
  // Hands the segment back to wait for the next connection that runs out of work.
  void park(SegmentState& segment);
  // The ranges handed back that no connection took, made ready for connections of their own.
  SegmentList takeParked();

  // --- What the ranges hold --------------------------------------------------------------------
  bool allFinished() const { return allSegmentsFinished(segments_); }
  // The length of the file the segments describe: they cover it from its first byte.
  std::int64_t describedLength() const;
  // Bytes from offset 0 with no gap.
  std::int64_t completePrefix() const { return completePrefixOf(segments_); }
  // A stream of unknown length has ended: the segments it filled end where it ended.
  void closeOpenEnds();
  void markAllCompleted();
  // Whether the ranges have put every byte of [from, to) into the part file.
  bool holds(std::int64_t from, std::int64_t to) const;
  // The segments whose attempt under way has waited for a byte since `due` or earlier.
  std::vector<std::shared_ptr<SegmentState>> waitingSince(std::int64_t due) const;
  std::vector<SegmentSnapshot> snapshots() const;

  // --- Overlap checks that wait for the bytes below them ------------------------------------
  struct PendingOverlap {
    std::int64_t at;
    std::string bytes;
  };
  void awaitOverlap(std::int64_t at, std::span<const char> bytes);
  std::vector<PendingOverlap> takePendingOverlaps();

 private:
  SegmentList segments_;
  std::vector<PendingOverlap> pendingOverlaps_;
};

}  // namespace zephyn
