#pragma once
// A task's speed figures: the arithmetic, and the ticker of a transfer phase that turns the byte
// counter into a smoothed speed every tick and has the metadata file written now and then.
#include <chrono>
#include <cstdint>
#include <stop_token>

#include "base/clock.h"

namespace zephyn {

// 0.3 of the previous smoothed speed plus 0.7 of the new measurement; the measurement alone
// when there is no previous speed.
std::int64_t smoothTaskSpeed(std::int64_t previous, std::int64_t instant);

// What a ticker reads and tells; called from the ticker's thread.
class TelemetrySink {
 public:
  virtual ~TelemetrySink() = default;
  virtual std::int64_t bytesCounted() const = 0;  // over all runs
  virtual std::int64_t smoothedSpeed() const = 0;
  virtual void recordSpeed(std::int64_t smoothed) = 0;
  virtual void persistProgress() = 0;  // the metadata file
};

// Until the signal fires: a sample every `interval` (a late tick is not made up for), and the
// metadata file every eighth tick.
void runTelemetryTicker(std::stop_token stop, const Clock& clock, std::chrono::nanoseconds interval,
                        TelemetrySink& sink);

}  // namespace zephyn
