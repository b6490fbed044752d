#include "engine/task/telemetry.h"

#include <gtest/gtest.h>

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

// A ticker on a clock the test moves one interval at a time.
struct TickerBench {
  explicit TickerBench(const std::string& dir) {
    task = test::makeTask(dir, nullptr, {.totalSize = 1 << 30});
    task->clock = clock;
    task->timings.tickInterval = 250ms;
    ticker = std::jthread([this] { task->runTelemetryTicker(stop.get_token()); });
    EXPECT_TRUE(test::waitFor([&] { return clock->waiting() == 1; }));
  }
  ~TickerBench() {
    stop.request_stop();
    ticker.join();
  }
  // One interval passes with `bytes` written in it; returns once its tick has been taken.
  void tick(std::int64_t bytes) {
    task->downloaded.fetch_add(bytes);
    ASSERT_TRUE(clock->step(250ms));
  }
  std::vector<std::int64_t> history() {
    std::shared_lock lock(task->mu);
    return task->speedHistory;
  }

  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
  std::shared_ptr<DownloadTask> task;
  std::stop_source stop;
  std::jthread ticker;
};

TEST(TelemetryTest, TickerKeepsAShortHistoryAndWritesTheMetaFileEveryEighthTick) {
  test::TempDir dir;
  TickerBench b(dir.path());
  // 100000 bytes per 250 ms: 400000 bytes per second from the first tick on.
  for (int n = 1; n <= 7; ++n) b.tick(100000);
  EXPECT_EQ(b.history(), std::vector<std::int64_t>(7, 400000));
  EXPECT_FALSE(pathExists(b.task->metaPath));
  b.tick(100000);
  EXPECT_TRUE(pathExists(b.task->metaPath));  // written on the 8th tick, after its sample
  EXPECT_EQ(b.history().size(), 8u);

  for (int n = 9; n <= 70; ++n) b.tick(100000);
  EXPECT_EQ(b.history().size(), 60u);
  EXPECT_EQ(b.task->speedBps.load(), 400000);

  // A stall decays to 0 within a few ticks; the peak stays.
  const std::int64_t decay[] = {120000, 36000, 10800, 3240, 972, 291, 87, 26, 7, 2, 0};
  for (std::int64_t want : decay) {
    b.tick(0);
    EXPECT_EQ(b.task->speedBps.load(), want);
  }
  EXPECT_EQ(b.task->peakSpeedBps.load(), 400000);
  const auto history = b.history();
  EXPECT_EQ(history.size(), 60u);
  EXPECT_EQ(history.back(), 0);
  for (auto v : history) EXPECT_LE(v, b.task->peakSpeedBps.load());
}

TEST(TelemetryTest, StopsAtOnceWhenSignalled) {
  auto clock = std::make_shared<test::ManualClock>();
  auto task = test::makeTask("/nonexistent", nullptr, {});
  task->clock = clock;
  std::stop_source stop;
  std::atomic<bool> ended{false};
  std::jthread ticker([&] {
    task->runTelemetryTicker(stop.get_token());
    ended = true;
  });
  ASSERT_TRUE(test::waitFor([&] { return clock->waiting() == 1; }));
  stop.request_stop();  // no time passes on the clock
  EXPECT_TRUE(test::waitFor([&] { return ended.load(); }, 2s));
  std::shared_lock lock(task->mu);
  EXPECT_TRUE(task->speedHistory.empty());
}

}  // namespace
}  // namespace zephyn
