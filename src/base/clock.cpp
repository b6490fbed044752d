/*
 * Supplies the process's real clocks and the waits built on the Clock interface. sleepUntil and
 * unixSeconds go through the virtual waitUntil and wallNow, so they follow whichever Clock they
 * are called on. systemClock hands out one shared instance, which holds no state.
 */
#include "base/clock.h"

namespace zephyn {
namespace {

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  WallTime wallNow() const override { return std::chrono::system_clock::now(); }
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 std::stop_token stop, TimePoint deadline,
                 const std::function<bool()>& ready) const override {
    return cv.wait_until(lock, stop, deadline, ready);
  }
};

}  // namespace

bool Clock::sleepUntil(std::stop_token stop, TimePoint deadline) const {
  if (stop.stop_requested()) return false;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  (void)waitUntil(lock, cv, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

std::int64_t Clock::unixSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(wallNow().time_since_epoch()).count();
}

std::shared_ptr<const Clock> systemClock() {
  static const std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace zephyn
