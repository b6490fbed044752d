// The coalescing saver on its own: an injected clock decides when a save is due, an injected
// writer records what reaches the "disk".
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "engine/store/state_saver.h"
#include "support/file_size_limit.h"
#include "support/manual_clock.h"
#include "support/sandbox.h"

namespace zephyn {
namespace {

using namespace std::chrono_literals;

// Drives a StateSaver with a hand-moved clock and a writer that records text in memory, and then,
// in the last test, with a real file. change() stores a number and marks the saver dirty; the
// saver calls the collector, which hands that number to the sink as text, and the write callback
// takes it to record(), so writes() shows which state each save caught. Writes can run on another
// thread, hence the mutex around the two lists and the atomic flags. Tests wait for idle() or a
// count before they read results.
class SaverHarness {
 public:
  explicit SaverHarness(std::chrono::milliseconds interval = 500ms) {
    StateSaverOptions options;
    options.interval = interval;
    options.clock = clock;
    options.write = [this](const std::string&, std::string_view data) { return record(data); };
    options.report = [this](const std::string& line) {
      std::lock_guard lock(mu_);
      reports_.push_back(line);
    };
    saver = std::make_unique<StateSaver>(
        "state.json",
        [this](const StateSink& sink) { return sink(std::to_string(version.load())); },
        std::move(options));
  }

  void change(int newVersion) {
    // The number goes in before the mark: marked first, the saver could collect the old number and
    // count the change as saved.
    version = newVersion;
    saver->markDirty();
  }
  void advance(std::chrono::milliseconds by) { clock->advance(by); }
  std::vector<std::string> writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  std::size_t writeCount() { return writes().size(); }
  std::vector<std::string> reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  bool waitForWrites(std::size_t n) {
    // record() adds to the list before the saver has finished with the save, so the count alone
    // could be reached while error() is still the old one; idle() closes that gap.
    return test::waitFor([&] { return writeCount() >= n && saver->idle(); });
  }

  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
  std::atomic<int> version{0};
  std::atomic<bool> failing{false};
  // Set to hold the next write inside the writer until it is released.
  std::shared_future<void> holdNextWrite;
  std::atomic<int> held{0};
  std::unique_ptr<StateSaver> saver;

 private:
  Status record(std::string_view data) {
    if (holdNextWrite.valid()) {
      // Taking the future out holds a single write, and ++held then tells the test that this write
      // has its text and is waiting. The member has no lock, so set it before the change that
      // starts the write.
      auto hold = std::exchange(holdNextWrite, {});
      ++held;
      hold.wait();
    }
    if (failing) return failure("write state.json: No space left on device");
    std::lock_guard lock(mu_);
    writes_.emplace_back(data);
    return {};
  }

  std::mutex mu_;
  std::vector<std::string> writes_;
  std::vector<std::string> reports_;
};

TEST(StateSaver, ABurstOfChangesGivesFewWritesAndTheLastHoldsTheNewest) {
  SaverHarness h;
  h.change(1);  // the first change after a quiet spell is written at once
  ASSERT_TRUE(h.waitForWrites(1));
  for (int v = 2; v <= 200; ++v) h.change(v);
  EXPECT_EQ(h.writeCount(), 1u);  // the interval has not passed on the clock
  h.advance(499ms);
  EXPECT_EQ(h.writeCount(), 1u);
  h.advance(1ms);
  ASSERT_TRUE(h.waitForWrites(2));
  EXPECT_EQ(h.writes(), (std::vector<std::string>{"1", "200"}));
  h.advance(10s);  // nothing changed since: nothing more is written
  // The destructor would write a pending change, so a count still at 2 shows that none was left.
  h.saver.reset();
  EXPECT_EQ(h.writeCount(), 2u);
}

TEST(StateSaver, AChangeMadeWhileAWriteRunsIsWrittenNext) {
  SaverHarness h;
  std::promise<void> release;
  h.holdNextWrite = release.get_future().share();
  h.change(1);
  ASSERT_TRUE(test::waitFor([&] { return h.held == 1; }));  // collected "1", now writing
  h.change(2);
  release.set_value();
  // waitForWrites() would not return true here: "2" is pending, and until the clock moves the
  // saver does not become idle.
  ASSERT_TRUE(test::waitFor([&] { return h.writeCount() == 1; }));
  EXPECT_FALSE(h.saver->idle());  // "2" still waits for its turn
  h.advance(500ms);
  ASSERT_TRUE(h.waitForWrites(2));
  EXPECT_EQ(h.writes().back(), "2");
}

TEST(StateSaver, AFailedWriteIsReportedOnceRetriedAtTheNextChangeAndClearedBySuccess) {
  SaverHarness h;
  h.failing = true;
  h.change(1);
  ASSERT_TRUE(test::waitFor([&] { return !h.saver->error().empty() && h.saver->idle(); }));
  EXPECT_NE(h.saver->error().find("No space left on device"), std::string::npos);
  h.advance(10s);  // no change, no retry: the same failure would only repeat
  h.change(2);
  h.advance(500ms);
  ASSERT_TRUE(test::waitFor([&] { return h.saver->idle(); }));
  EXPECT_EQ(h.reports().size(), 1u);

  h.failing = false;
  h.change(3);
  h.advance(500ms);
  ASSERT_TRUE(h.waitForWrites(1));
  EXPECT_EQ(h.writes(), std::vector<std::string>{"3"});
  EXPECT_EQ(h.saver->error(), "");
  ASSERT_EQ(h.reports().size(), 2u);
  EXPECT_NE(h.reports()[1].find("saved again"), std::string::npos);
}

TEST(StateSaver, SaveNowWritesWithinTheIntervalAndTakesThePendingChange) {
  SaverHarness h;
  h.change(1);
  ASSERT_TRUE(h.waitForWrites(1));
  h.change(2);
  // The clock has not moved since the first write, so only saveNow() can have written "2"; it is
  // in the list as soon as the call returns.
  EXPECT_TRUE(h.saver->saveNow());
  EXPECT_EQ(h.writes(), (std::vector<std::string>{"1", "2"}));
  h.advance(1s);
  ASSERT_TRUE(test::waitFor([&] { return h.saver->idle(); }));
  EXPECT_EQ(h.writeCount(), 2u);
}

TEST(StateSaver, StoppingWritesAPendingChange) {
  // With an hour's interval and a clock that stands still, only the destructor can write "2".
  SaverHarness h(std::chrono::hours(1));
  h.change(1);
  ASSERT_TRUE(h.waitForWrites(1));
  h.change(2);
  h.saver.reset();
  EXPECT_EQ(h.writes(), (std::vector<std::string>{"1", "2"}));
}

TEST(StateSaver, ASuspendedSaverWritesNothingAndKeepsItsNotice) {
  SaverHarness h;
  // The first text is what error() returns, the second goes to the report callback. From here on
  // neither a change, saveNow() nor the destructor writes.
  h.saver->suspend("kept as it is", "log line");
  h.change(1);
  EXPECT_FALSE(h.saver->saveNow());
  h.advance(1s);
  EXPECT_TRUE(h.saver->idle());
  EXPECT_EQ(h.saver->error(), "kept as it is");
  h.saver.reset();
  EXPECT_EQ(h.writeCount(), 0u);
  EXPECT_EQ(h.reports(), std::vector<std::string>{"log line"});
}

TEST(StateSaver, ANoticeLastsUntilASaveSucceeds) {
  SaverHarness h;
  h.saver->notify("moved aside", "log line");
  EXPECT_EQ(h.saver->error(), "moved aside");
  h.change(1);
  ASSERT_TRUE(h.waitForWrites(1));
  EXPECT_EQ(h.saver->error(), "");
}

// The real file, its text streamed in pieces: a save that fails halfway (the disk full, or the
// text not to be had) leaves the last good file and nothing beside it.
TEST(StateSaver, AStreamedSaveThatFailsMidwayKeepsTheOldFileAndIsReportedOnce) {
  test::TempDir dir;
  const std::string path = dir.file("state.json");
  // Each piece is 49153 bytes with its leading version character, and three make 147459. Under the
  // 65536-byte limit below the first piece fits and the second, ending at 98306, does not, so the
  // save breaks off midway.
  const std::string piece(48 * 1024, 'x');
  std::atomic<char> version{'1'};
  std::atomic<bool> collectFails{false};
  std::vector<std::string> reports;
  StateSaverOptions options;
  options.clock = systemClock();
  options.report = [&](const std::string& line) { reports.push_back(line); };
  StateSaver saver(
      path,
      [&](const StateSink& sink) -> Status {
        for (int i = 0; i < 3; ++i) {
          if (Status written = sink(std::string(1, version.load()) + piece); !written) {
            return written;
          }
          // Checked after a piece has gone to the sink, so this failure too comes with part of the
          // text already streamed.
          if (collectFails) return failure("the text is not to be had");
        }
        return {};
      },
      std::move(options));
  ASSERT_TRUE(saver.saveNow());
  const std::string good = test::readWholeFile(path);
  EXPECT_EQ(good.size(), 3 * (piece.size() + 1));

  version = '2';
  {
    // The limit ends with this block, so the failure after it comes from the collector alone.
    test::FileSizeLimit limit(64 * 1024);
    EXPECT_FALSE(saver.saveNow());
    EXPECT_FALSE(saver.saveNow());
  }
  collectFails = true;
  EXPECT_FALSE(saver.saveNow());
  EXPECT_EQ(test::readWholeFile(path), good);
  EXPECT_EQ(test::entriesOf(dir.path()), std::vector<std::string>{"state.json"});
  // Three failed saves in a row, with two different causes, still give one line.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("not saved"), std::string::npos) << reports[0];
  EXPECT_NE(saver.error(), "");

  collectFails = false;
  ASSERT_TRUE(saver.saveNow());
  EXPECT_EQ(test::readWholeFile(path).substr(0, 1), "2");
  EXPECT_EQ(saver.error(), "");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_NE(reports[1].find("saved again"), std::string::npos);
}

}  // namespace
}  // namespace zephyn
