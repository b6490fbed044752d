#include "engine/transfer/rate_limiter.h"

#include <algorithm>
#include <cmath>

namespace zephyn {
namespace {

inline constexpr std::int64_t kMinCapacity = 262144;

Clock::TimePoint::duration secondsOf(double seconds) {
  return std::chrono::duration_cast<Clock::TimePoint::duration>(
      std::chrono::duration<double>(seconds));
}

}  // namespace

RateLimiter::RateLimiter(std::int64_t limit, std::shared_ptr<const Clock> clock)
    : clock_(std::move(clock)),
      limit_(std::max<std::int64_t>(limit, 0)),
      lastRefill_(clock_->now()) {}

std::int64_t RateLimiter::capacityFor(std::int64_t limit) {
  return std::max<std::int64_t>(limit / 2, kMinCapacity);
}

void RateLimiter::refillLocked(Clock::TimePoint now, std::int64_t limit) {
  const double elapsed = std::chrono::duration<double>(now - lastRefill_).count();
  if (elapsed <= 0) return;
  tokens_ = std::min(tokens_ + static_cast<double>(limit) * elapsed,
                     static_cast<double>(capacityFor(limit)));
  lastRefill_ = now;
}

void RateLimiter::SetLimit(std::int64_t limit) {
  limit = std::max<std::int64_t>(limit, 0);
  {
    std::lock_guard lock(mu_);
    const std::int64_t before = limit_.load();
    const auto now = clock_->now();
    if (before > 0) refillLocked(now, before);
    lastRefill_ = now;
    limit_.store(limit);
    tokens_ = std::min(tokens_, static_cast<double>(limit));
    if (limit == before) return;
    // The debt was owed at the old rate: each waiter reserves what it still owes afresh.
    tokens_ = std::max(tokens_, 0.0);
    epoch_.fetch_add(1);
  }
  // Taken after the change, so that no waiter is between its look at the epoch and its sleep.
  { std::lock_guard wake(wakeMu_); }
  limitChanged_.notify_all();
}

RateLimiter::Reservation RateLimiter::reserve(std::int64_t bytes) {
  std::lock_guard lock(mu_);
  const std::int64_t limit = limit_.load();
  const auto now = clock_->now();
  if (limit <= 0 || bytes <= 0) return {now, 0, 0, epoch_.load()};
  refillLocked(now, limit);
  tokens_ -= static_cast<double>(bytes);
  const double owed = std::max(-tokens_, 0.0);
  return {now + secondsOf(owed / static_cast<double>(limit)), bytes, limit, epoch_.load()};
}

std::chrono::nanoseconds RateLimiter::nextSleep(Clock::TimePoint now, Clock::TimePoint due) {
  if (due <= now) return std::chrono::nanoseconds::zero();
  return std::max(std::chrono::duration_cast<std::chrono::nanoseconds>(due - now), kMinWait);
}

double RateLimiter::unpaidAt(const Reservation& r, Clock::TimePoint now) {
  const double left = std::chrono::duration<double>(r.due - now).count();
  return std::clamp(left * static_cast<double>(r.limit), 0.0, static_cast<double>(r.bytes));
}

void RateLimiter::giveBack(const Reservation& r, Clock::TimePoint now) {
  std::lock_guard lock(mu_);
  if (r.epoch != epoch_.load() || r.limit <= 0) return;
  refillLocked(now, r.limit);
  tokens_ = std::min(tokens_ + unpaidAt(r, now), static_cast<double>(capacityFor(r.limit)));
}

Status RateLimiter::Wait(std::stop_token stop, std::int64_t bytes) {
  if (limit_.load(std::memory_order_relaxed) <= 0 || bytes <= 0) return {};
  if (stop.stop_requested()) return failure(Error::cancelled());
  Reservation r = reserve(bytes);
  for (;;) {
    const auto now = clock_->now();
    const auto sleep = nextSleep(now, r.due);
    if (sleep == std::chrono::nanoseconds::zero()) return {};
    bool changed = false;
    {
      std::unique_lock wake(wakeMu_);
      changed = clock_->waitUntil(wake, limitChanged_, stop, now + sleep,
                                  [&] { return epoch_.load() != r.epoch; });
    }
    if (stop.stop_requested()) {
      giveBack(r, clock_->now());
      return failure(Error::cancelled());
    }
    if (!changed) return {};
    // Waited bytes stay paid for; the rest is owed at the new limit (nothing at 0).
    const std::int64_t unpaid = std::llround(unpaidAt(r, clock_->now()));
    r = reserve(unpaid);
  }
}

}  // namespace zephyn
