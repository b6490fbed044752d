// The task's views: snapshot arithmetic, the persisted form and their JSON.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "base/files.h"
#include "engine/store/state_form.h"
#include "engine/task/task.h"
#include "engine/task/task_figures.h"
#include "support/sandbox.h"

namespace zephyn {
namespace {

// Builds a task straight from stored fields, with a clock but no HTTP client, so it serves for
// views and is not started. The extra edit runs last and can override the fields set before it.
std::shared_ptr<DownloadTask> taskWith(TaskStatus status, std::int64_t total, std::int64_t done,
                                       std::function<void(PersistedTaskMeta&)> more = {}) {
  PersistedTaskMeta m;
  m.id = "0123456789abcdef";
  m.status = status;
  m.totalSize = total;
  m.downloaded = done;
  if (more) more(m);
  TaskContext context;
  context.clock = systemClock();
  return std::make_shared<DownloadTask>(m, context);
}

// An ETA of -1 means that none can be given. Progress is a percentage, and the byte count shown
// does not exceed a known total.
TEST(TaskFigures, ProgressEtaAndClamping) {
  struct Case {
    TaskStatus status;
    std::int64_t total, done, speed;
    std::int64_t wantDownloaded;
    double wantProgress;
    std::int64_t wantEta;
  };
  const Case cases[] = {
      {TaskStatus::Running, -1, 500, 100, 500, 0, -1},  // unknown size while running
      {TaskStatus::Completed, 0, 0, 0, 0, 100, 0},
      {TaskStatus::Running, 1000, 1500, 10, 1000, 100, -1},  // overshoot is clamped
      {TaskStatus::Running, 1000, 250, 100, 250, 25, 7},
      {TaskStatus::Running, 1000, 250, 0, 250, 25, -1},  // stalled
      {TaskStatus::Paused, 1000, 250, 100, 250, 25, -1},
      {TaskStatus::Queued, 1000, 0, 0, 0, 0, -1},
      {TaskStatus::Error, 1000, 10, 0, 10, 1, -1},
  };
  for (const Case& c : cases) {
    // With 250 of 1000 bytes at 100 per second, 7.5 s remain and are cut to 7. The same figures on
    // a paused task give -1, since the ETA needs a running transfer. An overshoot of 1500 is shown
    // as 1000, leaving nothing to estimate.
    const TaskFigures f = taskFigures(c.status, c.total, c.done, c.speed, 0);
    EXPECT_EQ(f.downloaded, c.wantDownloaded);
    EXPECT_DOUBLE_EQ(f.progress, c.wantProgress);
    EXPECT_EQ(f.etaSeconds, c.wantEta);
  }
  // A task's snapshot shows the same, from its stored counters.
  const TaskSnapshot s = taskWith(TaskStatus::Paused, 1000, 1500)->Snapshot();
  EXPECT_EQ(s.downloaded, 1000);
  EXPECT_DOUBLE_EQ(s.progress, 100);
}

TEST(TaskFigures, AverageSpeedNeedsMoreThanAFifthOfASecond) {
  EXPECT_EQ(taskFigures(TaskStatus::Paused, 1000, 400, 0, 0.2).avgSpeedBps, 0);
  EXPECT_EQ(taskFigures(TaskStatus::Paused, 1000, 400, 0, 2.0).avgSpeedBps, 200);
}

TEST(TaskLog, KeepsTheNewestEighty) {
  auto t = taskWith(TaskStatus::Queued, 0, 0);
  // One entry more than the log holds, so just the oldest, "entry 1", must drop out.
  for (int i = 1; i <= 81; ++i) t->addLog(loglevel::kInfo, "entry " + std::to_string(i));
  TaskSnapshot s = t->Snapshot();
  ASSERT_EQ(s.logs.size(), 80u);
  EXPECT_EQ(s.logs.front().message, "entry 2");
  EXPECT_EQ(s.logs.back().message, "entry 81");
  EXPECT_EQ(s.logs.back().time.size(), 12u);  // HH:MM:SS.mmm
}

// Running, probing and verifying need a live run, which a task loaded from storage does not have.
// They are stored as paused, while the other statuses here are kept as they are.
TEST(TaskExport, ActiveStatusesAreStoredAsPaused) {
  const std::pair<TaskStatus, TaskStatus> cases[] = {
      {TaskStatus::Running, TaskStatus::Paused},      {TaskStatus::Probing, TaskStatus::Paused},
      {TaskStatus::Verifying, TaskStatus::Paused},    {TaskStatus::Queued, TaskStatus::Queued},
      {TaskStatus::Completed, TaskStatus::Completed}, {TaskStatus::Error, TaskStatus::Error},
  };
  for (auto [live, stored] : cases) {
    EXPECT_EQ(taskWith(live, 10, 1)->ExportMeta().status, stored);
  }
}

TEST(TaskExport, PersistedFormRoundTrips) {
  auto t = taskWith(TaskStatus::Running, 4096, 1024, [](PersistedTaskMeta& m) {
    // The headers are shared and immutable, so the map is built complete before it is handed over.
    m.headers = std::make_shared<const StringMap>(StringMap{{"Referer", "https://r/"}});
    // The segment covers bytes 0 to 4095 and continues at 1024, which agrees with the 1024 bytes
    // downloaded.
    m.segments = {{1, 0, 1024, 4095, 0, SegmentStatus::Streaming, 0, 0}};
  });
  // The angle brackets show that log text comes back unchanged, however the encoder writes them.
  t->addLog(loglevel::kWarn, "note <b>");
  PersistedTaskMeta meta = t->ExportMeta();
  Json j = stateForm::toJson(meta);
  EXPECT_EQ(j["headers"]["Referer"], "https://r/");
  // An absent checksum is written as null, whereas an absent lastModified leaves its key out.
  EXPECT_TRUE(j["checksum"].is_null());
  EXPECT_FALSE(j.contains("lastModified"));

  PersistedTaskMeta back;
  // Goes through the encoded text and not just the Json object, so errors in writing or parsing
  // show up too.
  ASSERT_TRUE(stateForm::fromJson(*decodeFirstValue(encodeIndented(j)), back));
  EXPECT_EQ(back.status, TaskStatus::Paused);
  EXPECT_EQ(back.downloaded, 1024);
  ASSERT_EQ(back.segments.size(), 1u);
  EXPECT_EQ(back.segments[0].current, 1024);
  EXPECT_EQ(back.segments[0].end, 4095);
  EXPECT_EQ(back.logs.at(0).message, "note <b>");
  EXPECT_EQ(back.headers->at("Referer"), "https://r/");
}

// The metadata file sits beside the target, so its path is known only once the target path is.
TEST(TaskMetaFile, WrittenPrivatelyOnlyWhenThePathIsKnown) {
  test::TempDir dir;
  taskWith(TaskStatus::Paused, 10, 0)->saveMetaFile();  // no path: nothing happens
  auto t = taskWith(TaskStatus::Paused, 10, 0,
                    [&](PersistedTaskMeta& m) { m.targetPath = dir.file("a.bin"); });
  t->saveMetaFile();
  struct stat st {};
  ASSERT_EQ(::stat(t->metaPath().c_str(), &st), 0);
  EXPECT_EQ(t->metaPath(), dir.file("a.bin.korvan.meta"));
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = test::readWholeFile(t->metaPath());
  EXPECT_EQ(text.front(), '{');
  // The text ends with the closing brace, so the object was written to its end with no newline
  // after it.
  EXPECT_EQ(text.back(), '}');

  auto lost = taskWith(TaskStatus::Paused, 10, 0,
                       [&](PersistedTaskMeta& m) { m.targetPath = dir.file("missing-folder/a"); });
  lost->saveMetaFile();  // a failed write changes nothing and reports nothing
  EXPECT_EQ(lost->Snapshot().status, TaskStatus::Paused);
}

}  // namespace
}  // namespace zephyn
