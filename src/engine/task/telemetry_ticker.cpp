// The per-task ticker: smoothed speed, peak, a short history and the metadata file.
#include "engine/task/task.h"
#include "engine/task/telemetry.h"

namespace zephyn {
namespace {

inline constexpr std::uint64_t kTicksPerMetaWrite = 8;  // every 2 seconds

}  // namespace

std::int64_t smoothTaskSpeed(std::int64_t previous, std::int64_t instant) {
  if (previous <= 0) return instant;
  return static_cast<std::int64_t>(0.3 * static_cast<double>(previous) +
                                   0.7 * static_cast<double>(instant));
}

void DownloadTask::runTelemetryTicker(std::stop_token stop) {
  std::int64_t previousCount = downloaded.load();
  auto previousTime = clock->now();
  auto nextTick = previousTime;
  std::uint64_t ticks = 0;
  for (;;) {
    nextTick += timings.tickInterval;
    if (!clock->sleepUntil(stop, nextTick)) return;
    const auto t = clock->now();
    if (nextTick < t) nextTick = t;  // a late tick is not made up for

    const std::int64_t count = downloaded.load();
    const double elapsed = std::chrono::duration<double>(t - previousTime).count();
    if (elapsed > 0) {
      const auto instant = std::max<std::int64_t>(
          0, static_cast<std::int64_t>(static_cast<double>(count - previousCount) / elapsed));
      const std::int64_t speed = smoothTaskSpeed(speedBps.load(), instant);
      speedBps.store(speed);
      if (peakSpeedBps.load() < speed) peakSpeedBps.store(speed);
      std::unique_lock lock(mu);
      speedHistory.push_back(speed);
      if (speedHistory.size() > kSpeedHistoryLength) {
        speedHistory.erase(speedHistory.begin(),
                           speedHistory.end() - static_cast<long>(kSpeedHistoryLength));
      }
    }
    if (++ticks % kTicksPerMetaWrite == 0) saveMetaFile();
    previousCount = count;
    previousTime = t;
  }
}

}  // namespace zephyn
