// Dynamic splitting: a connection that has run out of work takes the upper half of the range
// with the most bytes left, and that range's own connection goes on with the lower half. A range
// whose connection the server turned away (a server that limits connections per client) is handed
// whole to the next connection that runs out of work, before any cut.
#include "engine/transfer/segment_book.h"

#include <algorithm>

namespace zephyn {
namespace {

// Checks that wait for their bytes, at most: one per segment start and its early retries.
inline constexpr std::size_t kMaxPendingOverlapChecks = 256;

// The end of the bytes a segment has put into the part file from its start on.
std::int64_t writtenEnd(const SegmentState& seg) {
  const std::int64_t c = seg.current.load();
  const std::int64_t e = seg.end.load();
  return e >= 0 ? std::min(c, e + 1) : c;
}

// What has already reached this machine for a segment is as good as in the file: fetching it
// again would only cost its bytes twice.
std::int64_t queuedFor(const SegmentState& seg) {
  return std::max<std::int64_t>(seg.arrived.load(), 0);
}

}  // namespace

SegmentBook::SegmentBook(const std::vector<SegmentSnapshot>& stored) {
  for (const SegmentSnapshot& s : stored) {
    segments_.push_back(std::make_shared<SegmentState>(s.id, s.start, s.current, s.end, s.status,
                                                       s.generation, s.retries));
  }
}

void SegmentBook::plan(std::int64_t totalSize, bool acceptRanges, std::int64_t maxConnections) {
  segments_ = planSegments(totalSize, acceptRanges, maxConnections);
}

std::int64_t SegmentBook::resume(bool acceptRanges, std::int64_t partLength) {
  return prepareResumedSegments(segments_, acceptRanges, partLength);
}

void SegmentBook::clear() {
  segments_.clear();
  pendingOverlaps_.clear();
}

SegmentBook::Work SegmentBook::takeWork(bool acceptRanges, std::int64_t totalSize) {
  for (const auto& seg : segments_) {
    if (seg->parked.load() && !seg->isFinished()) {
      seg->parked.store(false);
      seg->setStatus(SegmentStatus::Streaming);
      return {seg, std::nullopt};
    }
  }
  if (!acceptRanges || totalSize <= 0 || segments_.size() >= kMaxSegmentsPerTask) return {};

  std::shared_ptr<SegmentState> victim;
  std::int64_t most = 0;
  for (const auto& seg : segments_) {
    if (seg->getStatus() != SegmentStatus::Streaming) continue;
    const std::int64_t left = seg->end.load() - (seg->current.load() + queuedFor(*seg));
    if (left > most) {  // on a tie the earlier segment stays chosen
      most = left;
      victim = seg;
    }
  }
  if (!victim || most < kMinRemainingToSplit) return {};

  // Its connection has gone on meanwhile.
  const std::int64_t at = victim->current.load();
  const std::int64_t c = at + queuedFor(*victim);
  const std::int64_t e = victim->end.load();
  if (e - c < kMinRemainingToSplit) return {};

  std::int64_t cut = c + (e - c) / 2;
  // The server is already sending what the victim's request under way asks for: a cut below
  // that request's end would have those bytes sent twice. The cut moves up to it when that
  // still leaves a range worth a connection.
  if (const std::int64_t asked = victim->requestEnd.load();
      asked >= cut && e - (asked + 1) >= kMinRemainingToSplit) {
    cut = asked + 1;
  }
  victim->end.store(cut - 1);
  auto piece =
      std::make_shared<SegmentState>(static_cast<std::int64_t>(segments_.size()) + 1, cut, cut, e,
                                     SegmentStatus::Streaming, victim->generation + 1);
  segments_.push_back(piece);
  return {piece, Split{victim->id, e - at}};
}

void SegmentBook::park(SegmentState& segment) {
  segment.speedBps.store(0);
  segment.setStatus(SegmentStatus::Paused);
  segment.parked.store(true);
}

SegmentList SegmentBook::takeParked() {
  SegmentList parked;
  for (const auto& seg : segments_) {
    if (!seg->parked.load() || seg->isFinished()) continue;
    seg->parked.store(false);
    seg->setStatus(SegmentStatus::Streaming);
    parked.push_back(seg);
  }
  return parked;
}

std::int64_t SegmentBook::describedLength() const {
  std::int64_t length = 0;
  for (const auto& seg : segments_) length = std::max(length, seg->end.load() + 1);
  return length;
}

void SegmentBook::closeOpenEnds() {
  for (const auto& seg : segments_) {
    if (seg->end.load() < 0 && seg->current.load() > seg->start) {
      seg->end.store(seg->current.load() - 1);
    }
  }
}

void SegmentBook::markAllCompleted() {
  for (const auto& seg : segments_) seg->setStatus(SegmentStatus::Completed);
}

bool SegmentBook::holds(std::int64_t from, std::int64_t to) const {
  std::int64_t at = from;
  for (bool moved = true; at < to && moved;) {
    moved = false;
    for (const auto& seg : segments_) {
      const std::int64_t end = writtenEnd(*seg);
      if (seg->start <= at && at < end) {
        at = end;
        moved = true;
      }
    }
  }
  return at >= to;
}

std::vector<std::shared_ptr<SegmentState>> SegmentBook::waitingSince(std::int64_t due) const {
  std::vector<std::shared_ptr<SegmentState>> waiting;
  for (const auto& seg : segments_) {
    const std::int64_t since = seg->waitingSince.load(std::memory_order_relaxed);
    if (since != SegmentState::kNotWaiting && since <= due) waiting.push_back(seg);
  }
  return waiting;
}

std::vector<SegmentSnapshot> SegmentBook::snapshots() const {
  std::vector<SegmentSnapshot> out;
  out.reserve(segments_.size());
  for (const auto& seg : segments_) out.push_back(seg->snapshot());
  return out;
}

void SegmentBook::awaitOverlap(std::int64_t at, std::span<const char> bytes) {
  if (pendingOverlaps_.size() < kMaxPendingOverlapChecks) {
    pendingOverlaps_.push_back({at, std::string(bytes.begin(), bytes.end())});
  }
}

std::vector<SegmentBook::PendingOverlap> SegmentBook::takePendingOverlaps() {
  return std::exchange(pendingOverlaps_, {});
}

}  // namespace zephyn
