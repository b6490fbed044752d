#include "engine/telemetry.h"

#include <gtest/gtest.h>

#include "base/files.h"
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

TEST(TelemetryTest, TickerKeepsAShortHistoryAndWritesTheMetaFileEveryEighthTick) {
  test::TempDir dir;
  auto task = test::makeTask(dir.path(), nullptr, {.totalSize = 1 << 30});
  task->timings.tickInterval = 2ms;
  std::stop_source stop;
  std::jthread ticker([&] { task->runTelemetryTicker(stop.get_token()); });

  auto historySize = [&] {
    std::shared_lock lock(task->mu);
    return task->speedHistory.size();
  };
  // Bytes arrive for a while, then the transfer stalls.
  for (int i = 0; i < 40; ++i) {
    task->downloaded.fetch_add(100000);
    // The file is written on the 8th tick, after that tick's sample.
    if (pathExists(task->metaPath)) {
      EXPECT_GE(historySize(), 8u);
    }
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(test::waitFor([&] { return pathExists(task->metaPath) && historySize() == 60; }));
  // A stall decays to 0 within a few ticks; the peak stays.
  ASSERT_TRUE(test::waitFor([&] { return task->speedBps.load() == 0; }));
  stop.request_stop();
  ticker.join();

  std::shared_lock lock(task->mu);
  EXPECT_EQ(task->speedHistory.size(), 60u);
  EXPECT_GT(task->peakSpeedBps.load(), 0);
  for (auto v : task->speedHistory) EXPECT_LE(v, task->peakSpeedBps.load());
}

TEST(TelemetryTest, StopsAtOnceWhenSignalled) {
  auto task = test::makeTask("/nonexistent", nullptr, {});
  task->timings.tickInterval = 10s;
  std::stop_source stop;
  std::atomic<bool> ended{false};
  std::jthread ticker([&] {
    task->runTelemetryTicker(stop.get_token());
    ended = true;
  });
  stop.request_stop();
  EXPECT_TRUE(test::waitFor([&] { return ended.load(); }, 2s));
  std::shared_lock lock(task->mu);
  EXPECT_TRUE(task->speedHistory.empty());
}

}  // namespace
}  // namespace zephyn
