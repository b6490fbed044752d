// A task's change count: every change of what its snapshot shows outside a run counts, and a
// run counts as in progress from its start until everything it changed is counted.
#include <gtest/gtest.h>

#include <functional>

#include "engine/manager_fixture.h"
#include "engine/task_fixture.h"

namespace zephyn::test {
namespace {

struct ChangeCase {
  const char* name;
  TaskStatus from;
  std::function<void(DownloadTask&)> change;
};

TEST(TaskRevision, EveryChangeOutsideARunCounts) {
  const std::vector<ChangeCase> cases = {
      {"a log line", TaskStatus::Paused, [](DownloadTask& t) { t.addLog("info", "[x] y"); }},
      {"a resume request", TaskStatus::Paused, [](DownloadTask& t) { (void)t.requeue(); }},
      {"resume-all", TaskStatus::Error, [](DownloadTask& t) { (void)t.requeueIfStopped(); }},
      {"a pause of a queued task", TaskStatus::Queued, [](DownloadTask& t) { t.Pause(); }},
      {"a failure", TaskStatus::Queued, [](DownloadTask& t) { t.fail("broken"); }},
  };
  TempDir dir;
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = makeTask(dir.path(), std::make_shared<OfflineHttpClient>(),
                         {.stored = [&](PersistedTaskMeta& m) { m.status = c.from; }});
    const std::uint64_t before = task->revision();
    const TaskSnapshot shownBefore = task->Snapshot();
    c.change(*task);
    const TaskSnapshot shownAfter = task->Snapshot();
    EXPECT_TRUE(shownAfter.status != shownBefore.status ||
                shownAfter.logs.size() != shownBefore.logs.size());
    EXPECT_GT(task->revision(), before);
    EXPECT_FALSE(task->runInProgress());
  }
}

TEST(TaskRevision, ARunIsInProgressUntilWhatItLeftIsCounted) {
  TempDir dir;
  // The probe hangs until the pause, so the run is surely still going when it is looked at.
  auto task = makeTask(dir.path(), std::make_shared<HangingHttpClient>(), {});
  const std::uint64_t before = task->revision();
  task->Start();
  EXPECT_TRUE(task->runInProgress());
  EXPECT_GT(task->revision(), before);
  task->Pause();
  // Once the run no longer counts as in progress, its last change has been counted, so a view
  // taken now is current.
  ASSERT_TRUE(waitFor([&] { return !task->runInProgress(); }));
  const std::uint64_t settled = task->revision();
  EXPECT_EQ(task->status(), TaskStatus::Paused);
  EXPECT_EQ(task->revision(), settled);
}

}  // namespace
}  // namespace zephyn::test
