#include "engine/rate_limiter.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/manual_clock.h"
#include "support/sandbox.h"

namespace zephyn {
namespace {

using namespace std::chrono_literals;
using test::ManualClock;

// One step of a Wait for `bytes`: the wait it asks for (zero: they pass now).
std::chrono::nanoseconds step(RateLimiter& limiter, std::int64_t bytes) {
  return limiter.take(bytes);
}

TEST(RateLimiterTest, CapacityIsHalfTheLimitButAtLeast256KiB) {
  struct Case {
    std::int64_t limit;
    std::int64_t capacity;
  };
  for (const Case& c : {Case{1000000, 500000}, Case{100000, 262144}, Case{524288, 262144},
                        Case{10000000, 5000000}}) {
    EXPECT_EQ(RateLimiter::capacityFor(c.limit), c.capacity) << c.limit;

    // After a long idle period exactly the capacity passes without waiting.
    auto clock = std::make_shared<ManualClock>();
    RateLimiter limiter(c.limit, clock);
    clock->advance(3600s);
    EXPECT_EQ(step(limiter, c.capacity), 0ns) << c.limit;
    EXPECT_GT(step(limiter, 1), 0ns) << c.limit;
  }
}

TEST(RateLimiterTest, EachWaitIsTheDeficitClampedTo2And250Milliseconds) {
  struct Case {
    std::int64_t limit;
    std::int64_t bytes;
    std::chrono::nanoseconds wait;
  };
  for (const Case& c : {
           Case{100000, 16384, 163840000ns},  // 163.84 ms
           Case{100000, 131072, 250ms},       // 1.31 s is waited in steps of 250 ms
           Case{100000000, 1000, 2ms},        // 10 us is raised to 2 ms
           Case{1000000, 100000, 100ms},
       }) {
    auto clock = std::make_shared<ManualClock>();
    RateLimiter limiter(c.limit, clock);  // starts with an empty bucket
    EXPECT_EQ(step(limiter, c.bytes), c.wait) << c.limit << " " << c.bytes;
  }
}

TEST(RateLimiterTest, ALargeChunkIsPaidForOverSeveralWaits) {
  auto clock = std::make_shared<ManualClock>();
  RateLimiter limiter(100000, clock);
  std::int64_t remaining = 131072;
  std::vector<std::chrono::nanoseconds> waits;
  for (auto w = limiter.take(remaining); w > 0ns; w = limiter.take(remaining)) {
    waits.push_back(w);
    clock->advance(w);
  }
  EXPECT_EQ(remaining, 0);
  ASSERT_EQ(waits.size(), 6u);  // 5 x 250 ms, then the last 60.72 ms
  for (int i = 0; i < 5; ++i) EXPECT_EQ(waits[i], 250ms);
  std::chrono::nanoseconds total{};
  for (auto w : waits) total += w;
  EXPECT_NEAR(std::chrono::duration<double>(total).count(), 1.31072, 0.001);
}

TEST(RateLimiterTest, UnlimitedOrEmptyRequestsNeverWait) {
  auto clock = std::make_shared<ManualClock>();
  RateLimiter limiter(0, clock);
  EXPECT_EQ(step(limiter, 1 << 30), 0ns);
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_TRUE(limiter.Wait(stopped.get_token(), 1 << 30));  // limit 0: not even the signal

  limiter.SetLimit(1000);
  EXPECT_EQ(step(limiter, 0), 0ns);
  EXPECT_EQ(step(limiter, -5), 0ns);
  EXPECT_TRUE(limiter.Wait(stopped.get_token(), 0));
}

TEST(RateLimiterTest, SetLimitClampsAndEmptiesTheBucket) {
  auto clock = std::make_shared<ManualClock>();
  RateLimiter limiter(1000000, clock);
  limiter.SetLimit(-5);
  EXPECT_EQ(limiter.GetLimit(), 0);

  // Back to a positive limit: the bucket starts empty and refills from this moment.
  clock->advance(60s);
  limiter.SetLimit(1000000);
  EXPECT_EQ(step(limiter, 100000), 100ms);
  clock->advance(200ms);
  EXPECT_EQ(step(limiter, 200000), 0ns);

  // A lower limit keeps at most one second's worth of it.
  clock->advance(10s);
  EXPECT_EQ(step(limiter, 1), 0ns);  // refilled to its capacity of 500000
  limiter.SetLimit(300000);
  EXPECT_EQ(step(limiter, 300000), 0ns);
  EXPECT_GT(step(limiter, 1), 0ns);
}

TEST(RateLimiterTest, ThroughputOverSimulatedSecondsFollowsTheLimit) {
  // Workers write 128 KiB chunks through the limit for 100 simulated seconds; each waits what
  // it is told and the clock moves to the earliest worker's next moment.
  constexpr std::int64_t kChunk = 131072;
  constexpr auto kSimulated = 100s;
  struct Case {
    std::int64_t limit;
    int workers;
  };
  for (const Case& c : {Case{2000000, 1}, Case{2000000, 4}, Case{100000, 8}, Case{50000000, 32}}) {
    auto clock = std::make_shared<ManualClock>();
    const auto start = clock->now();
    RateLimiter limiter(c.limit, clock);
    struct Worker {
      Clock::TimePoint readyAt;
      std::int64_t remaining = kChunk;
    };
    std::vector<Worker> workers(c.workers, Worker{start});
    std::int64_t passed = 0;
    while (clock->now() - start < kSimulated) {
      auto next = std::min_element(workers.begin(), workers.end(),
                                   [](auto& a, auto& b) { return a.readyAt < b.readyAt; });
      clock->advance(next->readyAt - clock->now());
      auto wait = limiter.take(next->remaining);
      if (wait == 0ns) {
        passed += kChunk;
        next->remaining = kChunk;
      }
      next->readyAt = clock->now() + wait;
    }
    // Chunks still being paid for at the end are not counted.
    const double seconds = std::chrono::duration<double>(kSimulated).count();
    const double rate = static_cast<double>(passed) / seconds;
    const double unfinished = static_cast<double>(c.workers * kChunk) / seconds;
    EXPECT_GT(rate, c.limit * 0.98 - unfinished) << c.limit << " x" << c.workers;
    EXPECT_LT(rate, c.limit * 1.02) << c.limit << " x" << c.workers;
  }
}

TEST(RateLimiterTest, WaitEndsAtOnceWhenTheSignalFires) {
  auto clock = std::make_shared<ManualClock>();
  RateLimiter limiter(1000, clock);  // a 131072-byte chunk waits 250 ms at a time
  std::stop_source stop;
  std::stop_source alreadyStopped;
  alreadyStopped.request_stop();
  EXPECT_FALSE(limiter.Wait(alreadyStopped.get_token(), 100));

  // The signal fires while the call sleeps, with no time passing; the call ends with the
  // signal's error, not with a late success.
  std::jthread firer([&] {
    ASSERT_TRUE(test::waitFor([&] { return clock->waiting() == 1; }));
    stop.request_stop();
  });
  auto r = limiter.Wait(stop.get_token(), 131072);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isCancellation());
}

}  // namespace
}  // namespace zephyn
