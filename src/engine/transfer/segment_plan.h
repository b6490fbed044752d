#pragma once
// How a run cuts a download into segments: a fresh plan, or the stored segments of a resume.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/transfer/segment.h"

namespace zephyn {

inline constexpr std::int64_t kMinPlannedSegmentBytes = 262144;

using SegmentList = std::vector<std::shared_ptr<SegmentState>>;

// Up to `maxConnections` (8 when 0 or less) segments of at least 256 KiB when the server honours
// ranges and the size is known; otherwise one segment, open-ended when the size is unknown.
SegmentList planSegments(std::int64_t totalSize, bool acceptRanges, std::int64_t maxConnections);

// Prepares stored segments for another run and returns the bytes they hold. Offsets beyond
// `partLength` (the part file's length; 0 when it is missing) are not trusted and fall back to
// it; an unfinished segment that is fetched without "Range" (no range support, or an open end)
// starts over from its start, since its next reply begins at the resource's first byte.
std::int64_t prepareResumedSegments(const SegmentList& segments, bool acceptRanges,
                                    std::int64_t partLength);

// Whether every segment has received its whole range (false for an empty list).
bool allSegmentsFinished(const SegmentList& segments);

}  // namespace zephyn
