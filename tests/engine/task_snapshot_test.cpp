// The task's views: snapshot arithmetic, the persisted form and their JSON.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/files.h"
#include "engine/store/state_form.h"
#include "engine/task/task.h"
#include "support/sandbox.h"

namespace zephyn {
namespace {

std::shared_ptr<DownloadTask> taskWith(TaskStatus status, std::int64_t total, std::int64_t done) {
  auto t = std::make_shared<DownloadTask>();
  t->record.id = "0123456789abcdef";
  t->record.status = status;
  t->record.totalSize = total;
  t->downloaded = done;
  return t;
}

TEST(TaskSnapshot, ProgressEtaAndClamping) {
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
    auto t = taskWith(c.status, c.total, c.done);
    t->speedBps = c.speed;
    TaskSnapshot s = t->Snapshot();
    EXPECT_EQ(s.downloaded, c.wantDownloaded);
    EXPECT_DOUBLE_EQ(s.progress, c.wantProgress);
    EXPECT_EQ(s.etaSeconds, c.wantEta);
  }
}

TEST(TaskSnapshot, AverageSpeedNeedsMoreThanAFifthOfASecond) {
  auto t = taskWith(TaskStatus::Paused, 1000, 400);
  t->accumulatedSec = 0.2;
  EXPECT_EQ(t->Snapshot().avgSpeedBps, 0);
  t->accumulatedSec = 2.0;
  EXPECT_EQ(t->Snapshot().avgSpeedBps, 200);
}

TEST(TaskLog, KeepsTheNewestEighty) {
  auto t = taskWith(TaskStatus::Queued, 0, 0);
  for (int i = 1; i <= 81; ++i) t->addLog(loglevel::kInfo, "entry " + std::to_string(i));
  TaskSnapshot s = t->Snapshot();
  ASSERT_EQ(s.logs.size(), 80u);
  EXPECT_EQ(s.logs.front().message, "entry 2");
  EXPECT_EQ(s.logs.back().message, "entry 81");
  EXPECT_EQ(s.logs.back().time.size(), 12u);  // HH:MM:SS.mmm
}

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
  auto t = taskWith(TaskStatus::Running, 4096, 1024);
  t->headers = std::make_shared<const StringMap>(StringMap{{"Referer", "https://r/"}});
  t->segments.push_back(
      std::make_shared<SegmentState>(1, 0, 1024, 4095, SegmentStatus::Streaming, 0));
  t->addLog(loglevel::kWarn, "note <b>");
  PersistedTaskMeta meta = t->ExportMeta();
  Json j = stateForm::toJson(meta);
  EXPECT_EQ(j["headers"]["Referer"], "https://r/");
  EXPECT_TRUE(j["checksum"].is_null());
  EXPECT_FALSE(j.contains("lastModified"));

  PersistedTaskMeta back;
  ASSERT_TRUE(stateForm::fromJson(*decodeFirstValue(encodeIndented(j)), back));
  EXPECT_EQ(back.status, TaskStatus::Paused);
  EXPECT_EQ(back.downloaded, 1024);
  ASSERT_EQ(back.segments.size(), 1u);
  EXPECT_EQ(back.segments[0].current, 1024);
  EXPECT_EQ(back.segments[0].end, 4095);
  EXPECT_EQ(back.logs.at(0).message, "note <b>");
  EXPECT_EQ(back.headers->at("Referer"), "https://r/");
}

TEST(TaskMetaFile, WrittenPrivatelyOnlyWhenThePathIsKnown) {
  test::TempDir dir;
  auto t = taskWith(TaskStatus::Paused, 10, 0);
  t->saveMetaFile();  // no path: nothing happens
  t->metaPath = dir.file("a.bin.korvan.meta");
  t->saveMetaFile();
  struct stat st {};
  ASSERT_EQ(::stat(t->metaPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = test::readWholeFile(t->metaPath);
  EXPECT_EQ(text.front(), '{');
  EXPECT_EQ(text.back(), '}');

  t->metaPath = dir.file("missing-folder/a.meta");
  t->saveMetaFile();  // a failed write changes nothing and reports nothing
  EXPECT_EQ(t->Snapshot().status, TaskStatus::Paused);
}

}  // namespace
}  // namespace zephyn
