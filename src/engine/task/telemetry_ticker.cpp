#include "engine/task/telemetry.h"

#include <algorithm>

namespace zephyn {
namespace {

inline constexpr std::uint64_t kTicksPerMetaWrite = 8;  // every 2 seconds

}  // namespace

std::int64_t smoothTaskSpeed(std::int64_t previous, std::int64_t instant) {
  if (previous <= 0) return instant;
  return static_cast<std::int64_t>(0.3 * static_cast<double>(previous) +
                                   0.7 * static_cast<double>(instant));
}

void runTelemetryTicker(std::stop_token stop, const Clock& clock, std::chrono::nanoseconds interval,
                        TelemetrySink& sink) {
  std::int64_t previousCount = sink.bytesCounted();
  auto previousTime = clock.now();
  auto nextTick = previousTime;
  std::uint64_t ticks = 0;
  for (;;) {
    nextTick += std::chrono::duration_cast<Clock::TimePoint::duration>(interval);
    if (!clock.sleepUntil(stop, nextTick)) return;
    const auto t = clock.now();
    if (nextTick < t) nextTick = t;  // a late tick is not made up for

    const std::int64_t count = sink.bytesCounted();
    const double elapsed = std::chrono::duration<double>(t - previousTime).count();
    if (elapsed > 0) {
      const auto instant = std::max<std::int64_t>(
          0, static_cast<std::int64_t>(static_cast<double>(count - previousCount) / elapsed));
      sink.recordSpeed(smoothTaskSpeed(sink.smoothedSpeed(), instant));
    }
    if (++ticks % kTicksPerMetaWrite == 0) sink.persistProgress();
    previousCount = count;
    previousTime = t;
  }
}

}  // namespace zephyn
