#pragma once
// A token bucket shared by every segment worker: callers wait before writing each chunk. A limit
// of 0 means unlimited and then costs one atomic read per call.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>

#include "base/clock.h"
#include "base/error.h"

namespace zephyn {

class RateLimiter {
 public:
  // Tests drive the bucket over a clock they move.
  explicit RateLimiter(std::int64_t limitBytesPerSec,
                       std::shared_ptr<const Clock> clock = systemClock());

  std::int64_t GetLimit() const { return limit_.load(std::memory_order_relaxed); }
  // A negative limit counts as 0. The bucket keeps at most one second's worth of the new limit.
  void SetLimit(std::int64_t limitBytesPerSec);
  // Waits until `bytes` may pass or the signal fires. Each wait lasts 2 to 250 ms; a chunk
  // worth more than one wait is paid for over several.
  Status Wait(std::stop_token stop, std::int64_t bytes);

  // The bucket arithmetic of one step of Wait: takes what the bucket holds towards `remaining`
  // (lowering it) and says how long to wait before the next step; zero once all is paid.
  std::chrono::nanoseconds take(std::int64_t& remaining);

  // Half a second's worth of the limit, but at least 256 KiB.
  static std::int64_t capacityFor(std::int64_t limitBytesPerSec);

  static constexpr std::chrono::nanoseconds kMinWait = std::chrono::milliseconds(2);
  static constexpr std::chrono::nanoseconds kMaxWait = std::chrono::milliseconds(250);

 private:
  const std::shared_ptr<const Clock> clock_;
  std::atomic<std::int64_t> limit_;
  std::mutex mu_;  // always the last lock taken; held only for the arithmetic
  double tokens_ = 0;
  Clock::TimePoint lastRefill_;
};

inline std::shared_ptr<RateLimiter> NewRateLimiter(
    std::int64_t limitBytesPerSec, std::shared_ptr<const Clock> clock = systemClock()) {
  return std::make_shared<RateLimiter>(limitBytesPerSec, std::move(clock));
}

}  // namespace zephyn
