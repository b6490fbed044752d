// The overlap check: a ranged request that does not start at the file's first byte asks for
// the bytes just below its offset again, and they must equal what the part file holds there.
// A server that answers a range with the right headers but bytes from another place, or a file
// that changed between two requests on a server without validators, shows as a difference;
// the run then starts over as for a changed file. The bytes below an offset are often still
// being fetched by another segment: such a check waits until the final move.
#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "base/messages.h"
#include "engine/task/task.h"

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

bool sameBytes(const PartFile& file, std::int64_t at, std::span<const char> bytes) {
  std::array<char, kOverlapCheckBytes> held;
  const std::span<char> into = std::span<char>(held).first(bytes.size());
  // A part file that cannot be read at bytes it holds cannot vouch for them either.
  if (!file.readAt(into, at)) return false;
  return std::equal(into.begin(), into.end(), bytes.begin());
}

}  // namespace

bool DownloadTask::heldInPartFileLocked(std::int64_t from, std::int64_t to) const {
  std::int64_t at = from;
  for (bool moved = true; at < to && moved;) {
    moved = false;
    for (const auto& seg : segments) {
      const std::int64_t end = writtenEnd(*seg);
      if (seg->start <= at && at < end) {
        at = end;
        moved = true;
      }
    }
  }
  return at >= to;
}

std::optional<SegmentOutcome> DownloadTask::checkOverlap(const PartFile& file, std::int64_t at,
                                                         std::span<const char> bytes) {
  if (bytes.empty()) return std::nullopt;
  {
    std::unique_lock lock(mu);
    if (!heldInPartFileLocked(at, at + static_cast<std::int64_t>(bytes.size()))) {
      if (overlapChecks_.size() < kMaxPendingOverlapChecks) {
        overlapChecks_.push_back({at, std::string(bytes.begin(), bytes.end())});
      }
      return std::nullopt;
    }
  }
  if (sameBytes(file, at, bytes)) return std::nullopt;
  // Bytes that another program cut from the part file, or a file put in its place, are lost
  // here, not sent wrong by the server: only they are fetched again.
  const std::int64_t upTo = at + static_cast<std::int64_t>(bytes.size());
  if (const PartFileDamage damage = file.inspectAt(file.path(), upTo);
      damage != PartFileDamage::None) {
    return SegmentOutcome::startOver(restartFor(damage),
                                     Error("read " + file.path() + ": the part file lost bytes"));
  }
  return overlapMismatch(at, bytes.size());
}

SegmentOutcome DownloadTask::overlapMismatch(std::int64_t at, std::size_t size) {
  const std::int64_t offset = at + static_cast<std::int64_t>(size);
  addLog(loglevel::kWarn, say(Msg::LogOverlapMismatch, {offset, size}));
  return SegmentOutcome::startOver(TransferRestart::ResourceChanged,
                                   Error(say(Msg::OverlapMismatch, {offset})));
}

bool DownloadTask::settleOverlapChecks(const PartFile& file) {
  std::vector<PendingOverlap> pending;
  {
    std::unique_lock lock(mu);
    pending.swap(overlapChecks_);
  }
  for (const PendingOverlap& check : pending) {
    if (!sameBytes(file, check.at, check.bytes)) {
      (void)overlapMismatch(check.at, check.bytes.size());
      return false;
    }
  }
  return true;
}

}  // namespace zephyn
