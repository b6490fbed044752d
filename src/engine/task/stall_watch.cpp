// The stall watch of a transfer phase: an attempt that has waited on the network for a byte
// longer than the stall limit (a server that keeps the connection open and sends nothing, also
// before the reply's head) is cut off, and its segment tries again from where it is.
#include <algorithm>
#include <mutex>

#include "engine/task/task.h"

namespace zephyn {
namespace {

// How often the watch looks, as a part of the limit: a stall is seen within a quarter of the
// limit after it is due, and never later than a second after.
inline constexpr int kChecksPerLimit = 4;
inline constexpr std::chrono::nanoseconds kLongestCheckInterval = std::chrono::seconds(1);

}  // namespace

void DownloadTask::runStallWatch(std::stop_token stop) {
  const std::chrono::nanoseconds limit = timings.stallLimit;
  const std::chrono::nanoseconds interval =
      std::clamp(limit / kChecksPerLimit, std::chrono::nanoseconds(1), kLongestCheckInterval);
  std::vector<std::shared_ptr<SegmentState>> stalled;
  while (clock->sleepFor(stop, interval)) {
    const std::int64_t now = clock->now().time_since_epoch().count();
    const std::int64_t due = std::chrono::duration_cast<Clock::TimePoint::duration>(limit).count();
    {
      std::shared_lock lock(mu);
      for (const auto& seg : segments) {
        const std::int64_t since = seg->waitingSince.load(std::memory_order_relaxed);
        if (since != SegmentState::kNotWaiting && now - since >= due) {
          stalled.push_back(seg);
        }
      }
    }
    for (const auto& seg : stalled) seg->cutAttempt();
    stalled.clear();
  }
}

}  // namespace zephyn
