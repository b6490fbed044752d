#pragma once
// A clock that moves only when a test says so. Whatever waits on it (a ticker, a retry, the
// limiter, a saver's interval) wakes when advance() reaches its deadline, so tests step through
// time instead of sleeping and assert on what each step did.
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>

#include "base/clock.h"

namespace zephyn::test {

class ManualClock final : public Clock {
 public:
  ManualClock();

  TimePoint now() const override;
  WallTime wallNow() const override;
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 std::stop_token stop, TimePoint deadline,
                 const std::function<bool()>& ready) const override;

  // Moves both clocks on and wakes every wait whose deadline has come.
  void advance(std::chrono::nanoseconds by);
  // Waits in progress on this clock, and waits that have ended so far.
  int waiting() const;
  std::int64_t waitsEnded() const { return waitsEnded_.load(); }
  // Advances by `by`, then returns once the waits that this ended have begun their next wait
  // (or have ended for good), so that a ticker's tick has been taken: true when that happened.
  bool step(std::chrono::nanoseconds by);

 private:
  std::atomic<std::int64_t> elapsedNs_{0};
  mutable std::atomic<std::int64_t> waitsEnded_{0};
  mutable std::mutex mu_;
  mutable std::multiset<std::condition_variable_any*> waiters_;
};

}  // namespace zephyn::test
