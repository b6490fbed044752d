#include "engine/task/telemetry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/files.h"
#include "support/manual_clock.h"
#include "task_fixture.h"

namespace zephyn {
namespace {

using namespace std::chrono_literals;

TEST(TelemetryTest, SmoothedSpeedWeighsTheNewMeasurementMore) {
  struct Case {
    std::int64_t previous;
    std::int64_t instant;
    std::int64_t want;
  };
  for (const Case& c : {Case{1000000, 0, 300000}, Case{1, 0, 0}, Case{0, 5000, 5000},
                        Case{1000, 2000, 1700}, Case{-3, 40, 40}}) {
    EXPECT_EQ(smoothTaskSpeed(c.previous, c.instant), c.want) << c.previous << " " << c.instant;
  }
}

// What a task keeps of its ticker's samples: the speed, its peak, the newest 60, the writes.
struct Sink : TelemetrySink {
  std::int64_t bytesCounted() const override { return bytes.load(); }
  std::int64_t smoothedSpeed() const override { return speed.load(); }
  void recordSpeed(std::int64_t smoothed) override {
    speed = smoothed;
    std::lock_guard lock(mu);
    samples.push_back(smoothed);
  }
  void persistProgress() override { ++writes; }
  std::vector<std::int64_t> recorded() {
    std::lock_guard lock(mu);
    return samples;
  }

  std::atomic<std::int64_t> bytes{0};
  std::atomic<std::int64_t> speed{0};
  std::atomic<int> writes{0};
  std::mutex mu;
  std::vector<std::int64_t> samples;
};

// A ticker on a clock the test moves one interval at a time.
struct Ticker {
  Ticker() {
    thread = std::jthread([this] { runTelemetryTicker(stop.get_token(), *clock, 250ms, sink); });
    EXPECT_TRUE(test::waitFor([&] { return clock->waiting() == 1; }));
  }
  ~Ticker() {
    stop.request_stop();
    thread.join();
  }
  // One interval passes with `bytes` written in it; returns once its tick has been taken.
  void tick(std::int64_t bytes) {
    sink.bytes.fetch_add(bytes);
    ASSERT_TRUE(clock->step(250ms));
  }

  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
  Sink sink;
  std::stop_source stop;
  std::jthread thread;
};

TEST(TelemetryTest, TickerSamplesEveryIntervalAndWritesTheMetaFileEveryEighthTick) {
  Ticker t;
  // 100000 bytes per 250 ms: 400000 bytes per second from the first tick on.
  for (int n = 1; n <= 7; ++n) t.tick(100000);
  EXPECT_EQ(t.sink.recorded(), std::vector<std::int64_t>(7, 400000));
  EXPECT_EQ(t.sink.writes.load(), 0);
  t.tick(100000);
  EXPECT_EQ(t.sink.writes.load(), 1);  // on the 8th tick, after its sample
  for (int n = 9; n <= 70; ++n) t.tick(100000);
  EXPECT_EQ(t.sink.writes.load(), 8);
  EXPECT_EQ(t.sink.speed.load(), 400000);

  // A stall decays to 0 within a few ticks.
  const std::int64_t decay[] = {120000, 36000, 10800, 3240, 972, 291, 87, 26, 7, 2, 0};
  for (std::int64_t want : decay) {
    t.tick(0);
    EXPECT_EQ(t.sink.speed.load(), want);
  }
}

TEST(TelemetryTest, StopsAtOnceWhenSignalled) {
  auto clock = std::make_shared<test::ManualClock>();
  Sink sink;
  std::stop_source stop;
  std::atomic<bool> ended{false};
  std::jthread ticker([&] {
    runTelemetryTicker(stop.get_token(), *clock, 250ms, sink);
    ended = true;
  });
  ASSERT_TRUE(test::waitFor([&] { return clock->waiting() == 1; }));
  stop.request_stop();  // no time passes on the clock
  EXPECT_TRUE(test::waitFor([&] { return ended.load(); }, 2s));
  EXPECT_TRUE(sink.recorded().empty());
}

}  // namespace
}  // namespace zephyn
