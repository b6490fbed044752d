#pragma once
// Time as the engine reads it: steady time for intervals and deadlines, wall time for the
// moments it records, and waits that a cancellation signal cuts short. Everything that waits or
// measures takes a Clock, so that tests move time by hand (tests/support/manual_clock.h)
// instead of sleeping; the process runs on systemClock().
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

namespace zephyn {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  virtual WallTime wallNow() const = 0;
  // Waits on `cv`, whose mutex `lock` holds, until `ready()` holds, this clock reaches
  // `deadline` or `stop` fires; returns ready(). Whoever makes `ready()` true notifies `cv`.
  virtual bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                         std::stop_token stop, TimePoint deadline,
                         const std::function<bool()>& ready) const = 0;

  // Waits until `deadline` or until `stop` fires; false when it fired (or had fired).
  bool sleepUntil(std::stop_token stop, TimePoint deadline) const;
  bool sleepFor(std::stop_token stop, std::chrono::nanoseconds duration) const {
    return sleepUntil(std::move(stop), now() + duration);
  }
  // The wall clock in whole Unix seconds.
  std::int64_t unixSeconds() const;
};

// The real clocks of the process.
std::shared_ptr<const Clock> systemClock();

}  // namespace zephyn
