#include "engine/transfer/stall_watch.h"

#include <algorithm>

namespace zephyn {
namespace {

// How often the watch looks, as a part of the limit: a stall is seen within a quarter of the
// limit after it is due, and never later than a second after.
inline constexpr int kChecksPerLimit = 4;
inline constexpr std::chrono::nanoseconds kLongestCheckInterval = std::chrono::seconds(1);

}  // namespace

void runStallWatch(std::stop_token stop, const Clock& clock, std::chrono::nanoseconds limit,
                   const WaitingSegments& waiting) {
  const std::chrono::nanoseconds interval =
      std::clamp(limit / kChecksPerLimit, std::chrono::nanoseconds(1), kLongestCheckInterval);
  const std::int64_t span = std::chrono::duration_cast<Clock::TimePoint::duration>(limit).count();
  while (clock.sleepFor(stop, interval)) {
    const std::int64_t now = clock.now().time_since_epoch().count();
    for (const auto& seg : waiting(now - span)) seg->cutAttempt();
  }
}

}  // namespace zephyn
