/*
 * Time is one atomic count of nanoseconds added to two fixed origins, so the steady and wall
 * clocks move together and only through advance(). A wait registers its condition variable in
 * waiters_ and sleeps on it in short real-time slices; advance() raises the count before it
 * notifies the registered variables, so a woken wait sees the new time. step() joins both sides,
 * using the counts of current and ended waits.
 */
#include "support/manual_clock.h"

#include "support/sandbox.h"

namespace zephyn::test {
namespace {

// A steady origin far from zero and a fixed wall-clock moment (2023-11-14 22:13:20 UTC).
constexpr std::chrono::hours kSteadyOrigin{1000};
constexpr std::chrono::seconds kWallOrigin{1700000000};
// A wake that lands between a waiter's check and its sleep is caught after at most this long.
constexpr std::chrono::milliseconds kRecheck{5};

}  // namespace

ManualClock::ManualClock() = default;

Clock::TimePoint ManualClock::now() const {
  return TimePoint(kSteadyOrigin) + std::chrono::nanoseconds(elapsedNs_.load());
}

Clock::WallTime ManualClock::wallNow() const {
  return WallTime(kWallOrigin) + std::chrono::duration_cast<WallTime::duration>(
                                     std::chrono::nanoseconds(elapsedNs_.load()));
}

bool ManualClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                            std::stop_token stop, TimePoint deadline,
                            const std::function<bool()>& ready) const {
  {
    std::lock_guard guard(mu_);
    waiters_.insert(&cv);
  }
  while (!ready() && !stop.stop_requested() && now() < deadline) {
    (void)cv.wait_for(lock, stop, kRecheck, [&] { return ready() || now() >= deadline; });
  }
  {
    std::lock_guard guard(mu_);
    // Erasing through an iterator removes one entry, so other waits on the same condition variable
    // stay registered.
    waiters_.erase(waiters_.find(&cv));
  }
  ++waitsEnded_;
  return ready();
}

void ManualClock::advance(std::chrono::nanoseconds by) {
  elapsedNs_.fetch_add(by.count());
  std::lock_guard guard(mu_);
  for (std::condition_variable_any* cv : waiters_) cv->notify_all();
}

bool ManualClock::step(std::chrono::nanoseconds by) {
  // Both counts are taken before time moves; read later, they could already include the wait this
  // step ends.
  const int before = waiting();
  const std::int64_t ended = waitsEnded();
  advance(by);
  return waitFor([&] { return waitsEnded() > ended && waiting() >= before; });
}

int ManualClock::waiting() const {
  std::lock_guard guard(mu_);
  return static_cast<int>(waiters_.size());
}

}  // namespace zephyn::test
