#include "engine/rate_limiter.h"

#include <algorithm>

namespace zephyn {
namespace {

inline constexpr std::int64_t kMinCapacity = 262144;

}  // namespace

RateLimiter::RateLimiter(std::int64_t limit, std::shared_ptr<const Clock> clock)
    : clock_(std::move(clock)),
      limit_(std::max<std::int64_t>(limit, 0)),
      lastRefill_(clock_->now()) {}

// A limit of 1,000,000 allows 500,000 saved bytes; a limit of 100,000 would give 50,000 and is
// raised to 262,144.
std::int64_t RateLimiter::capacityFor(std::int64_t limit) {
  return std::max<std::int64_t>(limit / 2, kMinCapacity);
}

void RateLimiter::SetLimit(std::int64_t limit) {
  limit = std::max<std::int64_t>(limit, 0);
  limit_.store(limit);
  std::lock_guard lock(mu_);
  tokens_ = std::min(tokens_, static_cast<double>(limit));
  lastRefill_ = clock_->now();
}

std::chrono::nanoseconds RateLimiter::take(std::int64_t& remaining) {
  std::lock_guard lock(mu_);
  const std::int64_t limit = limit_.load();
  if (limit <= 0 || remaining <= 0) {
    remaining = 0;
    return std::chrono::nanoseconds::zero();
  }

  const auto t = clock_->now();
  const double elapsed = std::chrono::duration<double>(t - lastRefill_).count();
  if (elapsed > 0) {
    const double capacity = std::max(0.5 * static_cast<double>(limit), double{kMinCapacity});
    tokens_ = std::min(tokens_ + static_cast<double>(limit) * elapsed, capacity);
    lastRefill_ = t;
  }
  const double need = static_cast<double>(remaining);
  if (tokens_ >= need) {
    tokens_ -= need;
    remaining = 0;
    return std::chrono::nanoseconds::zero();
  }
  // What the bucket holds goes to this chunk; the rest is paid for by the time waited, so
  // that waiting never refills the bucket for someone else.
  const auto taken = static_cast<std::int64_t>(tokens_);
  remaining -= taken;
  tokens_ -= static_cast<double>(taken);
  auto wait = std::chrono::nanoseconds(
      static_cast<std::int64_t>(static_cast<double>(remaining) * 1e9 / static_cast<double>(limit)));
  return std::clamp(wait, kMinWait, kMaxWait);
}

Status RateLimiter::Wait(std::stop_token stop, std::int64_t bytes) {
  if (limit_.load(std::memory_order_relaxed) <= 0 || bytes <= 0) return {};
  if (stop.stop_requested()) return failure(Error::cancelled());
  std::int64_t remaining = bytes;
  for (;;) {
    const auto wait = take(remaining);
    if (wait == std::chrono::nanoseconds::zero()) return {};
    if (!clock_->sleepFor(stop, wait)) return failure(Error::cancelled());
  }
}

}  // namespace zephyn
