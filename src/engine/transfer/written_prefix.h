#pragma once
// The part of a part file that is complete from its first byte, which the digests may read
// while the rest is still being fetched, and what the transfer tells them about it.
#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>

#include "engine/transfer/segment_plan.h"

namespace zephyn {

// Bytes from offset 0 that the segments have put into the part file with no gap.
std::int64_t completePrefixOf(const SegmentList& segments);

// Shared by a task's transfer and the digest follower of its run.
class PrefixWatch {
 public:
  // Bytes from `offset` on that were counted as written are about to be written again. Called
  // after the counts no longer claim them and before the first such write.
  void rewriting(std::int64_t offset);
  // The lowest offset told since the last call.
  std::optional<std::int64_t> takeRewriting();
  bool rewritingBelow(std::int64_t end) const { return lowest_.load() < end; }

  // Bytes from the file's first byte that the running digests have taken in.
  std::atomic<std::int64_t> digested{0};

 private:
  static constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::max();
  std::atomic<std::int64_t> lowest_{kNone};
};

}  // namespace zephyn
