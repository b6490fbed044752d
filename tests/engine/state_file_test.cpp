// Settings and tasks across restarts.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/files.h"
#include "manager_fixture.h"

namespace zephyn {
namespace {

std::string storedTask(const std::string& id, std::int64_t createdAt, const std::string& status,
                       const std::string& extra = "") {
  return R"({"id":")" + id + R"(","url":"http://h.test/)" + id + R"(.bin","fileName":")" + id +
         R"(.bin","targetPath":"/tmp/)" + id + R"(.bin","status":")" + status +
         R"(","createdAt":)" + std::to_string(createdAt) + extra + "}";
}

void writeState(test::ManagerFixture& f, const std::string& text) {
  ASSERT_TRUE(makeFolders(f.dir.file("config")));
  test::writeWholeFile(f.statePath(), text);
}

std::vector<std::string> taskIds(Manager& m) {
  std::vector<std::string> ids;
  for (const TaskSnapshot& t : m.GlobalSnapshot().tasks) ids.push_back(t.id);
  return ids;
}

TEST(StateFile, FirstStartHasDefaultsAndAddingATaskCreatesAPrivateFile) {
  test::ManagerFixture f;
  EXPECT_TRUE(f.manager->GlobalSnapshot().tasks.empty());
  CreateTaskRequest req;
  req.url = "http://h.test/a.zip";
  req.fileName = "a.zip";
  req.autoStart = false;
  f.manager->AddTask(req);
  struct stat st {};
  ASSERT_EQ(::stat(f.statePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto root = decodeFirstValue(test::readWholeFile(f.statePath()));
  ASSERT_TRUE(root);
  std::vector<std::string> keys;
  for (auto it = root->begin(); it != root->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"settings", "tasks"}));
  ASSERT_EQ((*root)["tasks"].size(), 1u);
  EXPECT_EQ((*root)["tasks"][0]["fileName"], "a.zip");
}

TEST(StateFile, TasksComeBackNewestFirstWithTheirStatus) {
  test::ManagerFixture f;
  f.manager.reset();
  writeState(f, R"({"settings":{"defaultSaveDir":"/tmp/zz","theme":"light-frost","language":""},)"
                R"("tasks":[)" + storedTask("a", 100, "completed") + "," +
                    storedTask("c", 300, "queued") + "," + storedTask("b", 200, "paused") + "]}");
  f.start();
  EXPECT_EQ(taskIds(*f.manager), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(f.manager->GetTask("a")->status, TaskStatus::Completed);
  EXPECT_EQ(f.manager->GetTask("c")->status, TaskStatus::Queued);  // restored, not started
  // Resuming a completed task changes nothing.
  EXPECT_TRUE(f.manager->ResumeTask("a"));
  EXPECT_EQ(f.manager->GetTask("a")->status, TaskStatus::Completed);
  EXPECT_EQ(f.manager->GetTask("a")->logs.size(), 0u);
  Settings s = f.manager->GetSettings();
  EXPECT_EQ(s.defaultSaveDir, "/tmp/zz");
  EXPECT_EQ(s.theme, "white");
  EXPECT_EQ(s.language, "ko");
  EXPECT_FALSE(s.clipboardMonitor);  // absent switches read as off
}

TEST(StateFile, StoredSettingsAreNormalised) {
  struct Case {
    std::string theme, language;
    bool storedRunOnStartup, entryExists;
    std::string wantTheme, wantLanguage;
    bool wantRunOnStartup;
  };
  const Case cases[] = {
      {"", "fr", true, false, "black", "fr", false},
      {"blue", "en", false, true, "black", "en", true},
      {"white", "ja", false, false, "white", "ja", false},
  };
  for (const Case& c : cases) {
    test::ManagerFixture f;
    f.manager.reset();
    f.desktop.autoRun = c.entryExists;
    writeState(f, R"({"settings":{"defaultSaveDir":"/tmp/zz","theme":")" + c.theme +
                      R"(","language":")" + c.language + R"(","runOnStartup":)" +
                      (c.storedRunOnStartup ? "true" : "false") +
                      R"(,"globalSpeedLimitBps":123},"tasks":[]})");
    f.start();
    Settings s = f.manager->GetSettings();
    EXPECT_EQ(s.theme, c.wantTheme);
    EXPECT_EQ(s.language, c.wantLanguage);
    EXPECT_EQ(s.runOnStartup, c.wantRunOnStartup);
    EXPECT_EQ(s.globalSpeedLimitBps, 123);
  }
}

TEST(StateFile, SettingsWithoutAFolderAreIgnoredButTasksRestored) {
  test::ManagerFixture f;
  f.manager.reset();
  writeState(f, R"({"settings":{"defaultSaveDir":"","theme":"white"},"tasks":[)" +
                    storedTask("a", 1, "paused") + "]}");
  f.start();
  EXPECT_EQ(f.manager->GetSettings().theme, "black");
  EXPECT_EQ(f.manager->GetSettings().defaultSaveDir, f.downloads());
  EXPECT_EQ(taskIds(*f.manager), std::vector<std::string>{"a"});
}

TEST(StateFile, ACorruptFileIsKeptAsideAndReplacedByTheFirstSave) {
  test::ManagerFixture f;
  f.manager.reset();
  writeState(f, R"({"settings": {"defaultSaveDir": 5}, "tasks": [)");
  f.start();
  EXPECT_TRUE(f.manager->GlobalSnapshot().tasks.empty());
  EXPECT_EQ(test::readWholeFile(f.statePath() + ".corrupt"),
            R"({"settings": {"defaultSaveDir": 5}, "tasks": [)");
  f.manager->UpdateSettings(f.manager->GetSettings());
  EXPECT_TRUE(decodeFirstValue(test::readWholeFile(f.statePath())));
}

TEST(StateFile, SegmentsAndCountersSurviveARestart) {
  test::ManagerFixture f;
  f.manager.reset();
  writeState(f, R"({"settings":{"defaultSaveDir":"/tmp/zz"},"tasks":[)" +
                    storedTask("a", 1, "paused",
                               R"(,"totalSize":1000,"downloaded":300,"peakSpeedBps":77,)"
                               R"("segments":[{"id":1,"start":0,"current":300,"end":999,)"
                               R"("status":"paused","retries":2,"generation":0}])") +
                    "]}");
  f.start();
  auto t = f.manager->GetTask("a");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->downloaded, 300);
  EXPECT_EQ(t->peakSpeedBps, 77);
  ASSERT_EQ(t->segments.size(), 1u);
  EXPECT_EQ(t->segments[0].current, 300);
  EXPECT_EQ(t->segments[0].retries, 2);
  EXPECT_EQ(t->segments[0].status, SegmentStatus::Paused);
}

TEST(StateFile, NewerProgressInTheMetadataFileWinsAfterACrash) {
  test::ManagerFixture f;
  f.manager.reset();
  const std::string target = f.dir.file("big.bin");
  auto segments = [](int current) {
    return R"("segments":[{"id":1,"start":0,"current":)" + std::to_string(current) +
           R"(,"end":999,"status":"streaming","retries":0,"generation":0}])";
  };
  auto task = [&](int downloaded, const std::string& id) {
    return R"({"id":")" + id + R"(","url":"http://h.test/big.bin","fileName":"big.bin",)"
           R"("targetPath":")" + target + R"(","status":"paused","createdAt":1,"totalSize":1000,)"
           R"("downloaded":)" + std::to_string(downloaded) + "," + segments(downloaded) + "}";
  };
  writeState(f, R"({"settings":{"defaultSaveDir":"/tmp/zz"},"tasks":[)" + task(100, "a") + "]}");
  test::writeWholeFile(target + ".korvan.meta", task(700, "a"));
  f.start();
  EXPECT_EQ(f.manager->GetTask("a")->downloaded, 700);
  EXPECT_EQ(f.manager->GetTask("a")->segments.at(0).current, 700);

  // A metadata file of another task, or with less progress, is not used.
  f.manager.reset();
  writeState(f, R"({"settings":{"defaultSaveDir":"/tmp/zz"},"tasks":[)" + task(100, "a") + "]}");
  test::writeWholeFile(target + ".korvan.meta", task(900, "b"));
  f.start();
  EXPECT_EQ(f.manager->GetTask("a")->downloaded, 100);
}

TEST(StateFile, ConcurrentSavesNeverInterleave) {
  test::ManagerFixture f;
  for (int i = 0; i < 20; ++i) {
    CreateTaskRequest req;
    req.url = "http://h.test/f" + std::to_string(i);
    req.fileName = "f" + std::to_string(i) + ".bin";
    req.autoStart = false;
    f.manager->AddTask(req);
  }
  std::vector<std::jthread> savers;
  for (int i = 0; i < 8; ++i) {
    savers.emplace_back([&] {
      for (int k = 0; k < 10; ++k) f.manager->UpdateSettings(f.manager->GetSettings());
    });
  }
  savers.clear();
  auto root = decodeFirstValue(test::readWholeFile(f.statePath()));
  ASSERT_TRUE(root);
  EXPECT_EQ((*root)["tasks"].size(), 20u);
}

TEST(TaskIds, SixteenLowerCaseHexDigits) {
  for (int i = 0; i < 50; ++i) {
    std::string id = generateTaskID();
    ASSERT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_NE(generateTaskID(), generateTaskID());
}

}  // namespace
}  // namespace zephyn
