#include "engine/transfer/segment_plan.h"

#include <algorithm>

#include "engine/transfer/connection_count.h"

namespace zephyn {

SegmentList planSegments(std::int64_t totalSize, bool acceptRanges, std::int64_t maxConnections) {
  SegmentList plan;
  if (!acceptRanges || totalSize <= 0) {
    const std::int64_t end = totalSize >= 1 ? totalSize - 1 : -1;
    plan.push_back(std::make_shared<SegmentState>(1, 0, 0, end, SegmentStatus::Streaming, 0));
    return plan;
  }
  const std::int64_t connections = connectionsToPlan(maxConnections);
  const std::int64_t count =
      std::clamp<std::int64_t>(totalSize / kMinPlannedSegmentBytes, 1, connections);
  const std::int64_t chunk = totalSize / count;
  for (std::int64_t i = 0; i < count; ++i) {
    const std::int64_t start = i * chunk;
    const std::int64_t end = i == count - 1 ? totalSize - 1 : (i + 1) * chunk - 1;
    plan.push_back(
        std::make_shared<SegmentState>(i + 1, start, start, end, SegmentStatus::Streaming, 0));
  }
  return plan;
}

std::int64_t prepareResumedSegments(const SegmentList& segments, bool acceptRanges,
                                    std::int64_t partLength) {
  std::int64_t held = 0;
  for (const auto& seg : segments) {
    if (seg->current.load() > partLength) {
      seg->current.store(std::max(seg->start, partLength));
    }
    // Its next request carries no "Range".
    if ((!acceptRanges || seg->end.load() < 0) && !seg->isFinished()) {
      seg->current.store(seg->start);
    }
    seg->parked.store(false);  // every unfinished segment gets a worker of its own again
    seg->setStatus(seg->isFinished() ? SegmentStatus::Completed : SegmentStatus::Streaming);
    held += seg->contributedBytes();
  }
  return held;
}

bool allSegmentsFinished(const SegmentList& segments) {
  return !segments.empty() && std::all_of(segments.begin(), segments.end(),
                                          [](const auto& s) { return s->isFinished(); });
}

}  // namespace zephyn
