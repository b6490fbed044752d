// Dynamic splitting: a worker that has run out of work takes the upper half of the range with
// the most bytes left, and that range's own worker goes on with the lower half. A range whose
// worker the server turned away (a server that limits connections per client) is handed whole
// to the next worker that runs out of work, before any cut.
#include <fmt/format.h>

#include "base/messages.h"
#include "engine/task/log_text.h"
#include "engine/task/task.h"

namespace zephyn {
namespace {

inline constexpr std::size_t kMaxSegmentsPerTask = 64;

}  // namespace

bool DownloadTask::parkWhileOthersDeliver(SegmentState& segment) {
  std::unique_lock lock(mu);
  // Without a streaming connection there is no one to hand the range to: the segment keeps its
  // retries.
  if (deliveringAttempts_.load() == 0) return false;
  segment.speedBps.store(0);
  segment.setStatus(SegmentStatus::Paused);
  segment.parked.store(true);
  if (!connectionLimitNoted_) {
    connectionLimitNoted_ = true;
    appendLogLocked(loglevel::kWarn, say(Msg::LogConnectionLimit));
  }
  return true;
}

std::shared_ptr<SegmentState> DownloadTask::tryStealSegmentWork() {
  std::unique_lock lock(mu);
  for (const auto& seg : segments) {
    if (seg->parked.load() && !seg->isFinished()) {
      seg->parked.store(false);
      seg->setStatus(SegmentStatus::Streaming);
      return seg;
    }
  }
  if (!record.acceptRanges || record.totalSize <= 0 || segments.size() >= kMaxSegmentsPerTask)
    return nullptr;

  // What has already reached this machine for a segment is as good as in the file: fetching it
  // again would only cost its bytes twice.
  const auto queuedFor = [](const SegmentState& seg) {
    return std::max<std::int64_t>(seg.arrived.load(), 0);
  };
  std::shared_ptr<SegmentState> victim;
  std::int64_t most = 0;
  for (const auto& seg : segments) {
    if (seg->getStatus() != SegmentStatus::Streaming) continue;
    const std::int64_t left = seg->end.load() - (seg->current.load() + queuedFor(*seg));
    if (left > most) {  // on a tie the earlier segment stays chosen
      most = left;
      victim = seg;
    }
  }
  if (!victim || most < kMinRemainingToSplit) return nullptr;

  // Its worker has gone on meanwhile.
  const std::int64_t at = victim->current.load();
  const std::int64_t c = at + queuedFor(*victim);
  const std::int64_t e = victim->end.load();
  if (e - c < kMinRemainingToSplit) return nullptr;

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
      std::make_shared<SegmentState>(static_cast<std::int64_t>(segments.size()) + 1, cut, cut, e,
                                     SegmentStatus::Streaming, victim->generation + 1);
  segments.push_back(piece);
  ++record.dynamicSplits;
  appendLogLocked(loglevel::kSplit,
                  say(Msg::LogSplit, {piece->id, victim->id, formatBytesSimple(e - at)}));
  return piece;
}

}  // namespace zephyn
