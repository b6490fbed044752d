#include "engine/transfer/rate_limiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "support/manual_clock.h"
#include "support/sandbox.h"

namespace zephyn {
namespace {

using namespace std::chrono_literals;
using test::ManualClock;

// The first sleep of a Wait for `bytes` made now (zero: they pass at once).
std::chrono::nanoseconds firstSleep(RateLimiter& limiter, const Clock& clock, std::int64_t bytes) {
  return RateLimiter::nextSleep(clock.now(), limiter.reserve(bytes).due);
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
    EXPECT_EQ(firstSleep(limiter, *clock, c.capacity), 0ns) << c.limit;
    EXPECT_GT(firstSleep(limiter, *clock, 1), 0ns) << c.limit;
  }
}

TEST(RateLimiterTest, TheSleepIsWhatIsOwedButAtLeast2Milliseconds) {
  struct Case {
    std::int64_t limit;
    std::int64_t bytes;
    std::chrono::nanoseconds sleep;
  };
  for (const Case& c : {
           Case{100000, 16384, 163840000ns},    // 163.84 ms
           Case{100000, 131072, 1310720000ns},  // 1.31 s, in one sleep
           Case{100000000, 1000, 2ms},          // 10 us is raised to 2 ms
           Case{1000000, 100000, 100ms},
       }) {
    auto clock = std::make_shared<ManualClock>();
    RateLimiter limiter(c.limit, clock);  // starts with an empty bucket
    EXPECT_EQ(firstSleep(limiter, *clock, c.bytes), c.sleep) << c.limit << " " << c.bytes;
  }
}

TEST(RateLimiterTest, UnlimitedOrEmptyRequestsNeverWait) {
  auto clock = std::make_shared<ManualClock>();
  RateLimiter limiter(0, clock);
  EXPECT_EQ(firstSleep(limiter, *clock, 1 << 30), 0ns);
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_TRUE(limiter.Wait(stopped.get_token(), 1 << 30));  // limit 0: not even the signal

  limiter.SetLimit(1000);
  EXPECT_EQ(firstSleep(limiter, *clock, 0), 0ns);
  EXPECT_EQ(firstSleep(limiter, *clock, -5), 0ns);
  EXPECT_TRUE(limiter.Wait(stopped.get_token(), 0));
}

TEST(RateLimiterTest, SetLimitClampsAndEmptiesTheBucket) {
  auto clock = std::make_shared<ManualClock>();
  RateLimiter limiter(1000000, clock);
  limiter.SetLimit(-5);
  EXPECT_EQ(limiter.GetLimit(), 0);

  // Back to a positive limit: the bucket starts empty and earns from this moment.
  clock->advance(60s);
  limiter.SetLimit(1000000);
  EXPECT_EQ(firstSleep(limiter, *clock, 100000), 100ms);
  clock->advance(200ms);  // 200000 earned, 100000 of it for the bytes above
  EXPECT_EQ(firstSleep(limiter, *clock, 100000), 0ns);
  EXPECT_GT(firstSleep(limiter, *clock, 1), 0ns);

  // A lower limit keeps at most one second's worth of it.
  clock->advance(10s);
  EXPECT_EQ(firstSleep(limiter, *clock, 1), 0ns);  // refilled to its capacity of 500000
  limiter.SetLimit(300000);
  EXPECT_EQ(firstSleep(limiter, *clock, 300000), 0ns);
  EXPECT_GT(firstSleep(limiter, *clock, 1), 0ns);
}

// Callers that find the bucket empty queue up: each one's moment lies one chunk's worth of the
// limit after the one before it, so none of them has to wake before its own.
TEST(RateLimiterTest, WaitersQueueUpBehindEachOther) {
  auto clock = std::make_shared<ManualClock>();
  RateLimiter limiter(1000000, clock);
  const auto start = clock->now();
  for (int i = 1; i <= 20; ++i) {
    EXPECT_EQ(limiter.reserve(16384).due - start, i * 16384us) << i;
  }
}

TEST(RateLimiterTest, ThroughputOverSimulatedSecondsFollowsTheLimit) {
  // Workers write 128 KiB chunks through the limit for 100 simulated seconds; each sleeps what
  // it is told and the clock moves to the earliest worker's next moment.
  constexpr std::int64_t kChunk = 131072;
  constexpr auto kSimulated = 100s;
  struct Case {
    std::int64_t limit;
    int workers;
  };
  for (const Case& c : {Case{2000000, 1}, Case{2000000, 4}, Case{100000, 8}, Case{50000000, 32},
                        Case{40000000, 256}}) {
    auto clock = std::make_shared<ManualClock>();
    const auto start = clock->now();
    RateLimiter limiter(c.limit, clock);
    struct Worker {
      Clock::TimePoint readyAt;
      std::optional<Clock::TimePoint> due;  // set while a chunk waits
    };
    std::vector<Worker> workers(c.workers, Worker{start, std::nullopt});
    std::int64_t passed = 0;
    std::int64_t wakes = 0;
    while (clock->now() - start < kSimulated) {
      auto next = std::min_element(workers.begin(), workers.end(),
                                   [](auto& a, auto& b) { return a.readyAt < b.readyAt; });
      clock->advance(next->readyAt - clock->now());
      if (!next->due) next->due = limiter.reserve(kChunk).due;
      const auto sleep = RateLimiter::nextSleep(clock->now(), *next->due);
      if (sleep == 0ns) {
        passed += kChunk;
        next->due.reset();
      } else {
        ++wakes;
      }
      next->readyAt = clock->now() + sleep;
    }
    // Chunks still being paid for at the end are not counted.
    const double seconds = std::chrono::duration<double>(kSimulated).count();
    const double rate = static_cast<double>(passed) / seconds;
    const double unfinished = static_cast<double>(c.workers * kChunk) / seconds;
    EXPECT_GT(rate, c.limit * 0.98 - unfinished) << c.limit << " x" << c.workers;
    EXPECT_LT(rate, c.limit * 1.02) << c.limit << " x" << c.workers;
    // However many share the limit, a chunk costs at most one sleep.
    EXPECT_LE(wakes, passed / kChunk + c.workers) << c.limit << " x" << c.workers;
  }
}

// Eight callers find the bucket empty at once; time then moves one chunk's worth at a time.
// Each call sleeps exactly once, however many others wait beside it.
TEST(RateLimiterTest, EveryWaiterSleepsOnceForItsOwnMoment) {
  constexpr int kWaiters = 8;
  constexpr std::int64_t kChunk = 16384;  // 16.384 ms at the limit
  auto clock = std::make_shared<ManualClock>();
  RateLimiter limiter(1000000, clock);
  std::atomic<int> passed{0};
  std::vector<std::jthread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      EXPECT_TRUE(limiter.Wait({}, kChunk));
      ++passed;
    });
  }
  ASSERT_TRUE(test::waitFor([&] { return clock->waiting() == kWaiters; }));
  for (int i = 1; i <= kWaiters; ++i) {
    clock->advance(16384us);
    ASSERT_TRUE(test::waitFor([&] { return passed.load() == i; })) << i;
  }
  waiters.clear();
  EXPECT_EQ(clock->waitsEnded(), kWaiters);
}

TEST(RateLimiterTest, WaitEndsAtOnceWhenTheSignalFiresAndGivesBackWhatItOwed) {
  auto clock = std::make_shared<ManualClock>();
  RateLimiter limiter(100000, clock);  // a 131072-byte chunk is owed for 1.31 s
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
  // Those bytes never passed: the next caller does not queue behind them.
  EXPECT_EQ(firstSleep(limiter, *clock, 16384), 163840000ns);
}

// A change of the limit wakes a waiter at once, to owe the rest of its chunk at the new limit:
// no limit lets it pass at once, a higher one sooner, a lower one later, and a limit set to
// what it was changes nothing.
TEST(RateLimiterTest, ALimitChangeReachesAWaiterAtOnce) {
  constexpr auto kBeforeChange = 250ms;  // 25000 of the chunk's 131072 bytes paid for
  struct Case {
    std::int64_t newLimit;
    std::chrono::nanoseconds passesAt;  // from the start of the wait
  };
  for (const Case& c : {Case{0, 250ms}, Case{10000000, 260607200ns}, Case{100000, 1310720000ns},
                        Case{50000, 2371440000ns}}) {
    auto clock = std::make_shared<ManualClock>();
    RateLimiter limiter(100000, clock);  // 131072 bytes: 1.31072 s
    const auto start = clock->now();
    std::atomic<bool> done{false};
    std::atomic<Clock::TimePoint> passedAt{};
    std::jthread waiter([&] {
      EXPECT_TRUE(limiter.Wait({}, 131072));
      passedAt = clock->now();
      done = true;
    });
    ASSERT_TRUE(test::waitFor([&] { return clock->waiting() == 1; }));
    clock->advance(kBeforeChange);
    limiter.SetLimit(c.newLimit);
    if (c.newLimit == 0) {
      ASSERT_TRUE(test::waitFor([&] { return done.load(); }));
    } else {
      if (c.newLimit != 100000) {
        ASSERT_TRUE(test::waitFor([&] {
          return clock->waitsEnded() == 1 && clock->waiting() == 1;
        })) << c.newLimit;
      }
      // The waiter's new moment is where the queue now ends.
      EXPECT_NEAR(std::chrono::duration<double>(limiter.reserve(1).due - start).count(),
                  std::chrono::duration<double>(c.passesAt).count(), 1e-4)
          << c.newLimit;
      clock->advance(c.passesAt - kBeforeChange + 1ms);  // the arithmetic may round a moment up
    }
    ASSERT_TRUE(test::waitFor([&] { return done.load(); })) << c.newLimit;
    const auto expected = c.newLimit == 0 ? kBeforeChange : c.passesAt + 1ms;
    EXPECT_EQ(passedAt.load() - start, expected) << c.newLimit;
  }
}

}  // namespace
}  // namespace zephyn
