// The shared timer: callbacks in the order of their time on the clock, and a cancellation that
// leaves nothing running behind its owner's back.
#include "base/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "support/manual_clock.h"
#include "support/sandbox.h"

namespace zephyn {
namespace {

using namespace std::chrono_literals;

// Checks a Timer against a manual clock, where a callback falls due only when the test advances
// time, and against the system clock, where a callback is held open while cancel() is called.
// Callbacks run off the test's thread, so a mutex or atomics guard what they record and waitFor
// polls for it.
TEST(Timer, FiresInTheOrderOfTheirTimeAndNotBefore) {
  auto clock = std::make_shared<test::ManualClock>();
  Timer timer(clock);
  std::mutex mu;
  std::vector<int> fired;
  const auto note = [&](int n) {
    return [&, n] {
      std::lock_guard lock(mu);
      fired.push_back(n);
    };
  };
  const auto seen = [&] {
    std::lock_guard lock(mu);
    return fired;
  };
  timer.schedule(300ms, note(3));
  timer.schedule(100ms, note(1));
  const Timer::Id never = timer.schedule(200ms, note(2));
  EXPECT_TRUE(timer.cancel(never));
  ASSERT_TRUE(test::waitFor([&] { return clock->waiting() == 1; }));
  clock->advance(99ms);
  EXPECT_TRUE(test::waitFor([&] { return clock->waiting() == 1; }));
  EXPECT_TRUE(seen().empty());
  clock->advance(1ms);
  ASSERT_TRUE(test::waitFor([&] { return seen() == std::vector<int>{1}; }));
  // Takes the clock from 100ms to 400ms, past both 200ms and 300ms, so a 2 in the list would mean
  // the cancelled callback ran.
  clock->advance(300ms);
  ASSERT_TRUE(test::waitFor([&] { return seen() == std::vector<int>{1, 3}; }));
  EXPECT_FALSE(timer.cancel(never));
}

TEST(Timer, ACancellationWaitsForTheCallbackThatRuns) {
  Timer timer(systemClock());
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  std::atomic<bool> done{false};
  const Timer::Id id = timer.schedule(0ms, [&] {
    inside = true;
    while (!release.load()) std::this_thread::yield();
    done = true;
  });
  ASSERT_TRUE(test::waitFor([&] { return inside.load(); }));
  // cancel() below blocks this thread until the callback ends, so another thread has to let the
  // callback go.
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    release = true;
  });
  EXPECT_FALSE(timer.cancel(id));
  EXPECT_TRUE(done.load());  // not a moment before the callback has ended
  releaser.join();
}

}  // namespace
}  // namespace zephyn
