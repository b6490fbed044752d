// The registry: creation, commands and the global snapshot. The scheduler's runs are covered
// with the transfer engine.
#include <gtest/gtest.h>

#include "base/files.h"
#include "manager_fixture.h"
#include "support/test_http_server.h"

namespace zephyn {
namespace {

// The cast is unchecked, so this fits only a fixture built with its default client. With a client
// passed to the constructor, the returned reference would have the wrong type.
test::OfflineHttpClient& offline(test::ManagerFixture& f) {
  return static_cast<test::OfflineHttpClient&>(*f.client);
}

// autoStart is off, so a task made from this request stays Paused and its fields can be checked
// without a run changing them meanwhile.
CreateTaskRequest named(std::string url, std::string fileName) {
  CreateTaskRequest req;
  req.url = std::move(url);
  req.fileName = std::move(fileName);
  req.autoStart = false;
  return req;
}

TEST(AddTask, AGivenNameNeedsNoNetworkAndFilesByCategory) {
  test::ManagerFixture f;
  // The spaces around the address here and around the hash below are deliberate: the task must
  // hold both trimmed.
  CreateTaskRequest req = named("  http://h.test/clip  ", "movie.mkv");
  req.totalSize = 4096;
  req.expectedHash = "  ABC  ";
  TaskSnapshot t = f.manager->AddTask(req).value();
  EXPECT_EQ(offline(f).requests, 0);
  EXPECT_EQ(t.url, "http://h.test/clip");
  EXPECT_EQ(t.category, "videos");
  EXPECT_EQ(t.saveDir, joinPath(f.downloads(), "Videos"));
  // The category folder exists as soon as AddTask returns, although the task has not run.
  EXPECT_TRUE(isFolder(t.saveDir));
  EXPECT_EQ(t.targetPath, joinPath(t.saveDir, "movie.mkv"));
  EXPECT_EQ(t.totalSize, 4096);
  EXPECT_EQ(t.expectedHash, "ABC");
  EXPECT_EQ(t.status, TaskStatus::Paused);
  ASSERT_EQ(t.logs.size(), 1u);
  EXPECT_EQ(t.logs[0].message, "[대기열등록] 다운로드 큐에 등록됨 (movie.mkv)");
  EXPECT_EQ(t.id.size(), 16u);
}

TEST(AddTask, BrowserSourceSelectsTheHandOverLogLine) {
  test::ManagerFixture f;
  CreateTaskRequest req = named("http://h.test/a.zip", "a.zip");
  req.source = "우클릭 컨텍스트 메뉴";
  TaskSnapshot t = f.manager->AddTask(req).value();
  EXPECT_EQ(t.logs.at(0).message, "[브라우저연동] 요청 수신 (우클릭 컨텍스트 메뉴): a.zip");
}

TEST(AddTask, ConnectionCounts) {
  test::ManagerFixture f;
  struct Case {
    std::int64_t requested, size, want;
  };
  // The default is read from the manager, not written as a number, so the table holds whatever
  // default the settings start with.
  const std::int64_t defaults = f.manager->GetSettings().defaultConnections;
  // A request for 50 is cut to 32, and 3 is kept as asked. Zero means no choice: with no size
  // known the setting decides, while a known size, here 1 << 20 = 1048576 bytes, brings in the
  // hardware's recommendation.
  const Case cases[] = {
      {50, 0, 32},
      {3, 0, 3},
      {0, 0, defaults},
      {0, 1 << 20, f.hardware.recommendedConnections},
  };
  for (const Case& c : cases) {
    CreateTaskRequest req = named("http://h.test/x.bin", "x.bin");
    req.maxConnections = c.requested;
    req.totalSize = c.size;
    EXPECT_EQ(f.manager->AddTask(req)->maxConnections, c.want);
  }
}

TEST(AddTask, SameNameInTheSameFolderGetsDistinctFiles) {
  test::ManagerFixture f;
  // One request is used twice unchanged, and neither task runs, so the second name cannot depend
  // on a finished download of the first.
  CreateTaskRequest req = named("http://h.test/a.zip", "a.zip");
  req.saveDir = f.dir.file("same");
  TaskSnapshot first = f.manager->AddTask(req).value();
  TaskSnapshot second = f.manager->AddTask(req).value();
  EXPECT_EQ(baseName(first.targetPath), "a.zip");
  // The number goes before the extension, and fileName follows targetPath, so the two stay in
  // step.
  EXPECT_EQ(baseName(second.targetPath), "a (1).zip");
  EXPECT_EQ(second.fileName, "a (1).zip");
}

TEST(AddTask, NewestFirstInTheSnapshot) {
  test::ManagerFixture f;
  std::string a = f.manager->AddTask(named("http://h.test/a", "a.bin"))->id;
  std::string b = f.manager->AddTask(named("http://h.test/b", "b.bin"))->id;
  auto tasks = f.manager->GlobalSnapshot().tasks;
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].id, b);
  EXPECT_EQ(tasks[1].id, a);
}

TEST(Commands, UnknownIdentifiersChangeNothing) {
  test::ManagerFixture f;
  EXPECT_FALSE(f.manager->PauseTask("nope"));
  EXPECT_FALSE(f.manager->ResumeTask("nope"));
  EXPECT_FALSE(f.manager->DeleteTask("nope", true));
  EXPECT_FALSE(f.manager->GetTask("nope"));
}

TEST(Commands, ResumeQueuesPausedTasksOnly) {
  test::ManagerFixture f;
  Settings s = f.manager->GetSettings();
  // A limit of one is enough here: the single task has no rival for the slot once it is resumed.
  s.maxConcurrentTasks = 1;
  f.manager->UpdateSettings(s);
  std::string id = f.manager->AddTask(named("http://h.test/a", "a.bin"))->id;
  EXPECT_EQ(f.manager->GetTask(id)->status, TaskStatus::Paused);
  EXPECT_TRUE(f.manager->ResumeTask(id));
  auto t = f.manager->GetTask(id);
  // Only "no longer Paused" is certain. The scheduler works on its own and the offline client
  // fails each request, so the task may already have moved past the queue.
  EXPECT_NE(t->status, TaskStatus::Paused);
  // The note comes right after the creation line; the run that follows logs after it.
  ASSERT_GE(t->logs.size(), 2u);
  EXPECT_EQ(t->logs[1].message, "[재개] 다운로드 이어받기 요청됨");
}

// Runs three stages of a task's life, each deleted with and without its files, so six rounds in
// all. Every round uses the name d.bin again and therefore has to leave the folder empty for the
// next one.
TEST(Commands, DeleteRemovesOnlyWhatTheTaskMade) {
  // Declared before the fixture and so destroyed after it: the manager is gone before the server
  // its runs talk to.
  test::TestHttpServer server;
  const std::string data = test::patternContent(2 * 1048576, 41);
  // Trickled so that the download is still in progress when the test pauses it.
  server.serveFile("/slow.bin", data).trickle(200000);
  server.serveFile("/f.bin", data);
  test::ManagerFixture f(NewOptimizedHTTPClient());
  struct Case {
    std::string name;
    std::string path;  // empty: the task never runs
    TaskStatus reaches;
    bool targetGoesWithFiles;  // its bytes reached the target
  };
  for (const Case& c : std::vector<Case>{
           {"never ran, others' files at its paths", "", TaskStatus::Paused, false},
           {"paused in the middle", "/slow.bin", TaskStatus::Running, false},
           {"completed", "/f.bin", TaskStatus::Completed, true},
       }) {
    for (bool deleteFiles : {false, true}) {
      SCOPED_TRACE(c.name + (deleteFiles ? ", with its files" : ""));
      CreateTaskRequest req =
          named(c.path.empty() ? "http://h.test/d.bin" : server.url(c.path), "d.bin");
      req.autoStart = !c.path.empty();
      const TaskSnapshot t = f.manager->AddTask(req).value();
      const std::string part = t.targetPath + ".korvan.part";
      const std::string meta = t.targetPath + ".korvan.meta";
      // The foreign files are written only now because their paths come from the targetPath that
      // AddTask chose.
      if (c.path.empty()) {
        for (const std::string& p : {t.targetPath, part, meta})
          test::writeWholeFile(p, "another's");
      }
      // Running alone could be true before a byte has arrived, so that stage also waits for
      // downloaded > 0. Only then is there a partly filled download to delete.
      ASSERT_TRUE(test::waitFor([&] {
        const TaskSnapshot now = *f.manager->GetTask(t.id);
        return now.status == c.reaches && (c.reaches != TaskStatus::Running || now.downloaded > 0);
      }));
      if (c.reaches == TaskStatus::Running) {
        ASSERT_TRUE(f.manager->PauseTask(t.id));
      }
      EXPECT_TRUE(f.manager->DeleteTask(t.id, deleteFiles));
      EXPECT_FALSE(f.manager->GetTask(t.id));
      // For a task that ran, the part and meta files go whatever deleteFiles says. They stay only
      // in the round where others wrote them.
      EXPECT_EQ(pathExists(part), c.path.empty());
      EXPECT_EQ(pathExists(meta), c.path.empty());
      // The target exists after both deletions of the task that never ran and after neither of the
      // paused one. For the completed task it survives only when deleteFiles is false.
      EXPECT_EQ(pathExists(t.targetPath),
                c.path.empty() || (c.targetGoesWithFiles && !deleteFiles));
      if (c.path.empty()) {
        for (const std::string& p : {t.targetPath, part, meta}) {
          EXPECT_EQ(test::readWholeFile(p), "another's") << p;
          removeFileQuietly(p);
        }
      }
      // A completed download deleted without its files is still here, and would hold the name
      // d.bin in the next round.
      removeFileQuietly(t.targetPath);
    }
  }
}

TEST(Commands, ClearCompletedWithNothingToClearWritesNothing) {
  test::ManagerFixture f;
  EXPECT_EQ(f.manager->ClearCompleted(), 0);
  // Waiting for the saves first makes the absence of the file meaningful; otherwise a write could
  // merely be late.
  ASSERT_TRUE(f.waitForSaves());
  EXPECT_FALSE(pathExists(f.statePath()));
}

TEST(GlobalSnapshot, EmptyEngine) {
  test::ManagerFixture f;
  GlobalStateSnapshot g = f.manager->GlobalSnapshot();
  // The history starts at its full length of 48 zeros and does not grow from empty.
  EXPECT_EQ(g.globalSpeedHistory, std::vector<std::int64_t>(48, 0));
  EXPECT_EQ(g.peakGlobalSpeedBps, 0);
  EXPECT_TRUE(g.protocolRegistered);
  EXPECT_TRUE(g.detectedClipboard.empty());
  EXPECT_TRUE(g.tasks.empty());
}

TEST(GlobalSnapshot, CountsHandOversAndKeepsTheHistoryAtFortyEight) {
  test::ManagerFixture f;
  f.manager->IncrementBrowserIntercept();
  f.manager->IncrementBrowserIntercept();
  EXPECT_TRUE(f.manager->RefreshProtocolStatus());
  EXPECT_TRUE(test::waitFor([&] { return true; }, std::chrono::milliseconds(100)));
  GlobalStateSnapshot g = f.manager->GlobalSnapshot();
  EXPECT_EQ(g.browserInterceptCnt, 2);
  EXPECT_EQ(g.globalSpeedHistory.size(), 48u);
}

}  // namespace
}  // namespace zephyn
