/*
 * Finds how far the segments fill the file from offset 0 without a gap, and keeps the lowest
 * offset announced for rewriting until it is taken.
 */
#include "engine/transfer/written_prefix.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace zephyn {

std::int64_t completePrefixOf(const SegmentList& segments) {
  std::vector<std::pair<std::int64_t, std::int64_t>> written;  // [start, end) per segment
  written.reserve(segments.size());
  for (const auto& seg : segments) {
    const std::int64_t bytes = seg->contributedBytes();
    if (bytes > 0) written.emplace_back(seg->start, seg->start + bytes);
  }
  std::sort(written.begin(), written.end());
  std::int64_t prefix = 0;
  for (const auto& [start, end] : written) {
    // Starts are sorted, so no later range can fill this gap: [0,10), [10,15), [20,30) give 15.
    if (start > prefix) break;
    prefix = std::max(prefix, end);
  }
  return prefix;
}

void PrefixWatch::rewriting(std::int64_t offset) {
  std::int64_t seen = lowest_.load();
  // A failed exchange reloads `seen`, so a lower offset from another thread is never overwritten.
  while (offset < seen && !lowest_.compare_exchange_weak(seen, offset)) {
  }
}

std::optional<std::int64_t> PrefixWatch::takeRewriting() {
  // Reading and resetting in one step loses no offset told in between.
  const std::int64_t lowest = lowest_.exchange(kNone);
  if (lowest == kNone) return std::nullopt;
  return lowest;
}

}  // namespace zephyn
