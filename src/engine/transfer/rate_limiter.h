#pragma once
// A token bucket shared by every segment worker: callers wait before counting each chunk. A limit
// of 0 means unlimited and then costs one atomic read per call.
//
// A caller that finds too little in the bucket takes what it needs anyway, as a debt that the
// bucket pays off at the limit's rate, and sleeps until its own bytes are paid for: callers
// queue up in the order they came, each computes its own moment and wakes once for it, instead
// of all waking again and again to compete for what the bucket earned meanwhile. A change of
// the limit wakes every waiter at once to reckon its rest at the new limit.
#include <atomic>
#include <chrono>
#include <condition_variable>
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
  explicit RateLimiter(std::int64_t limitBytesPerSec, std::shared_ptr<const Clock> clock);

  std::int64_t GetLimit() const { return limit_.load(std::memory_order_relaxed); }
  // A negative limit counts as 0. The bucket keeps at most one second's worth of the new limit;
  // waiters wake at once and reserve what they still owe at the new limit.
  void SetLimit(std::int64_t limitBytesPerSec);
  // Waits until `bytes` may pass or the signal fires, at least 2 ms when it waits at all.
  Status Wait(std::stop_token stop, std::int64_t bytes);

  // The bucket arithmetic of a Wait: `bytes` taken from the bucket, to pass at `due`.
  struct Reservation {
    Clock::TimePoint due;
    std::int64_t bytes = 0;
    std::int64_t limit = 0;  // the limit they were reserved at; 0: they pass at once
    std::uint64_t epoch = 0;
  };
  // Takes `bytes`, in debt when the bucket holds too little: they may pass once the bucket
  // has earned them back, after everything reserved before them.
  Reservation reserve(std::int64_t bytes);
  // The sleep until `due`: zero once it has come, otherwise what is left, but at least 2 ms.
  static std::chrono::nanoseconds nextSleep(Clock::TimePoint now, Clock::TimePoint due);

  // Half a second's worth of the limit, but at least 256 KiB.
  static std::int64_t capacityFor(std::int64_t limitBytesPerSec);

  static constexpr std::chrono::nanoseconds kMinWait = std::chrono::milliseconds(2);

 private:
  void refillLocked(Clock::TimePoint now, std::int64_t limit);
  // The bytes of `r` not yet paid for at `now`.
  static double unpaidAt(const Reservation& r, Clock::TimePoint now);
  // A waiter that gave up returns what it has not waited for.
  void giveBack(const Reservation& r, Clock::TimePoint now);

  const std::shared_ptr<const Clock> clock_;
  std::atomic<std::int64_t> limit_;
  std::atomic<std::uint64_t> epoch_{0};  // counts the changes of the limit
  std::mutex mu_;                        // always the last lock taken; held only for the arithmetic
  double tokens_ = 0;                    // negative: the debt of the reservations still waiting
  Clock::TimePoint lastRefill_;
  // Waiters sleep on this until their moment or a change of the limit; never held with mu_.
  std::mutex wakeMu_;
  std::condition_variable_any limitChanged_;
};

inline std::shared_ptr<RateLimiter> NewRateLimiter(std::int64_t limitBytesPerSec,
                                                   std::shared_ptr<const Clock> clock) {
  return std::make_shared<RateLimiter>(limitBytesPerSec, std::move(clock));
}

}  // namespace zephyn
