#pragma once
// A token bucket shared by every segment worker: callers wait before writing each chunk.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>

#include "base/error.h"

namespace zephyn {

class RateLimiter {
 public:
  explicit RateLimiter(std::int64_t limitBytesPerSec);

  std::int64_t GetLimit() const { return limit_.load(std::memory_order_relaxed); }
  void SetLimit(std::int64_t limitBytesPerSec);
  // Waits until `bytes` may pass (at most 250 ms per call) or the signal fires.
  Status Wait(std::stop_token stop, std::int64_t bytes);

 private:
  std::atomic<std::int64_t> limit_;
  std::mutex mu_;  // always the last lock taken
  double tokens_ = 0;
  std::chrono::steady_clock::time_point lastRefill_;
};

inline std::shared_ptr<RateLimiter> NewRateLimiter(std::int64_t limitBytesPerSec) {
  return std::make_shared<RateLimiter>(limitBytesPerSec);
}

}  // namespace zephyn
