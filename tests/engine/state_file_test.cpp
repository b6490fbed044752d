// Settings and tasks across restarts, and a user's state file that is never lost.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "base/files.h"
#include "manager_fixture.h"
#include "support/test_http_server.h"

namespace zephyn {
namespace {

// Gives a task as JSON with just the members a restore needs here. The id goes unescaped into the
// address, name and path, so it has to be plain text. The extra text is pasted before the closing
// brace and must therefore begin with a comma.
std::string storedTask(const std::string& id, std::int64_t createdAt, const std::string& status,
                       const std::string& extra = "") {
  return R"({"id":")" + id + R"(","url":"http://h.test/)" + id + R"(.bin","fileName":")" + id +
         R"(.bin","targetPath":"/tmp/)" + id + R"(.bin","status":")" + status +
         R"(","createdAt":)" + std::to_string(createdAt) + extra + "}";
}

// Call it after the fixture's manager has been reset. A manager saves on its clean exit, and doing
// that later would overwrite the text written here.
void writeState(test::ManagerFixture& f, const std::string& text) {
  ASSERT_TRUE(makeFolders(f.dir.file("config")));
  test::writeWholeFile(f.statePath(), text);
}

// A task that does not start by itself, so its address needs no server behind it and its state
// stays put while saves are checked.
CreateTaskRequest pausedTask(const std::string& name) {
  CreateTaskRequest req;
  req.url = "http://h.test/" + name;
  req.fileName = name;
  req.autoStart = false;
  return req;
}

// Counts what is on disk, not what the manager holds in memory, so it can show that a save has or
// has not happened. A file that does not decode gives 0, the same as an empty list.
std::size_t storedTaskCount(test::ManagerFixture& f) {
  auto root = decodeFirstValue(test::readWholeFile(f.statePath()));
  return root ? (*root)["tasks"].size() : 0;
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
  // Saving happens apart from the call that makes the change, so the file may be read only after
  // this wait.
  ASSERT_TRUE(f.waitForSaves());
  struct stat st {};
  ASSERT_EQ(::stat(f.statePath().c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permissions: read and write for the owner,
  // nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto root = decodeFirstValue(test::readWholeFile(f.statePath()));
  ASSERT_TRUE(root);
  std::vector<std::string> keys;
  for (auto it = root->begin(); it != root->end(); ++it) keys.push_back(it.key());
  // The whole list of keys is compared, so a new member at the top level of the file fails this
  // test.
  EXPECT_EQ(keys, (std::vector<std::string>{"settings", "tasks"}));
  ASSERT_EQ((*root)["tasks"].size(), 1u);
  EXPECT_EQ((*root)["tasks"][0]["fileName"], "a.zip");
}

TEST(StateFile, TasksComeBackNewestFirstWithTheirStatus) {
  test::ManagerFixture f;
  f.manager.reset();
  // The tasks stand in the file as a, c, b with times 100, 300 and 200, an order that is neither
  // the expected one nor its reverse. The order c, b, a can then come only from sorting by
  // createdAt.
  writeState(f, R"({"settings":{"defaultSaveDir":"/tmp/zz","theme":"light-frost","language":""},)"
                R"("tasks":[)" +
                    storedTask("a", 100, "completed") + "," + storedTask("c", 300, "queued") + "," +
                    storedTask("b", 200, "paused") + "]}");
  f.start();
  EXPECT_EQ(taskIds(*f.manager), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(f.manager->GetTask("a")->status, TaskStatus::Completed);
  EXPECT_EQ(f.manager->GetTask("c")->status, TaskStatus::Queued);  // restored, not started
  // Resuming a completed task changes nothing.
  EXPECT_TRUE(f.manager->ResumeTask("a"));
  EXPECT_EQ(f.manager->GetTask("a")->status, TaskStatus::Completed);
  // A log entry would betray that the resume had begun something and then put the status back.
  EXPECT_EQ(f.manager->GetTask("a")->logs.size(), 0u);
  Settings s = f.manager->GetSettings();
  EXPECT_EQ(s.defaultSaveDir, "/tmp/zz");
  // The stored theme light-frost is read as white, and the empty language as ko.
  EXPECT_EQ(s.theme, "white");
  EXPECT_EQ(s.language, "ko");
  EXPECT_FALSE(s.clipboardMonitor);  // absent switches read as off
}

TEST(StateFile, ActiveStatusesComeBackPausedAndHoldNoPlace) {
  test::ManagerFixture f(std::make_shared<test::HangingHttpClient>());
  f.manager.reset();
  // Written by hand or by an older engine: no run exists for any of them.
  writeState(f, R"({"settings":{"maxConcurrentTasks":1},"tasks":[)" +
                    storedTask("r", 100, "running") + "," + storedTask("p", 200, "probing") + "," +
                    storedTask("v", 300, "verifying") + "," + storedTask("q", 50, "queued") + "]}");
  f.start();
  for (const char* id : {"r", "p", "v"}) {
    EXPECT_EQ(f.manager->GetTask(id)->status, TaskStatus::Paused) << id;
  }
  EXPECT_EQ(f.manager->GlobalSnapshot().activeTasksCount, 0);
  // The one place goes to the waiting task.
  EXPECT_TRUE(f.manager->ResumeTask("q"));
  EXPECT_TRUE(
      test::waitFor([&] { return f.manager->GetTask("q")->status == TaskStatus::Probing; }));
}

TEST(StateFile, ACompletedTaskWhoseHashDidNotMatchComesBackAsItWas) {
  test::ManagerFixture f;
  f.manager.reset();
  // Engines before this one completed such a task; it stays completed.
  writeState(f, R"({"tasks":[)" +
                    storedTask("h", 100, "completed",
                               R"(,"expectedHash":"ff","checksum":{"sha256":"aa","md5":"bb",)"
                               R"("verified":false})") +
                    "]}");
  f.start();
  auto t = f.manager->GetTask("h");
  // Both the task and its checksum are optional, so they are tested before the lines below read
  // through them.
  ASSERT_TRUE(t && t->checksum);
  EXPECT_EQ(t->status, TaskStatus::Completed);
  // The stored mismatch is kept as it is: verified stays false, yet the status does not turn into
  // an error and no message is made up for it.
  EXPECT_EQ(t->checksum->verified, false);
  EXPECT_EQ(t->errorMessage, "");
}

TEST(StateFile, StoredSettingsAreNormalised) {
  struct Case {
    std::string theme, language;
    bool storedRunOnStartup, entryExists;
    std::string wantTheme, wantLanguage;
    bool wantRunOnStartup;
  };
  // An empty or unknown theme becomes black while white is kept, and the languages pass through.
  // For runOnStartup the stored value loses to the entry found on the desktop: stored true without
  // an entry gives false, and stored false with an entry gives true.
  const Case cases[] = {
      {"", "fr", true, false, "black", "fr", false},
      {"blue", "en", false, true, "black", "en", true},
      {"white", "ja", false, false, "white", "ja", false},
  };
  for (const Case& c : cases) {
    test::ManagerFixture f;
    f.manager.reset();
    // Has to be set before the start, because that is when the stored switch is brought into line
    // with it.
    f.desktop.setAutoRun(c.entryExists);
    writeState(f, R"({"settings":{"defaultSaveDir":"/tmp/zz","theme":")" + c.theme +
                      R"(","language":")" + c.language + R"(","runOnStartup":)" +
                      (c.storedRunOnStartup ? "true" : "false") +
                      R"(,"globalSpeedLimitBps":123},"tasks":[]})");
    f.start();
    Settings s = f.manager->GetSettings();
    EXPECT_EQ(s.theme, c.wantTheme);
    EXPECT_EQ(s.language, c.wantLanguage);
    EXPECT_EQ(s.runOnStartup, c.wantRunOnStartup);
    // A value that needs no correction must pass through untouched, even when its neighbours are
    // replaced.
    EXPECT_EQ(s.globalSpeedLimitBps, 123);
  }
}

TEST(StateFile, SettingsWithoutAFolderAreIgnoredButTasksRestored) {
  test::ManagerFixture f;
  f.manager.reset();
  writeState(f, R"({"settings":{"defaultSaveDir":"","theme":"white"},"tasks":[)" +
                    storedTask("a", 1, "paused") + "]}");
  f.start();
  // The stored theme was white, so black shows that the whole settings object was dropped for its
  // empty folder, not just the folder member. The tasks are read independently of it.
  EXPECT_EQ(f.manager->GetSettings().theme, "black");
  EXPECT_EQ(f.manager->GetSettings().defaultSaveDir, f.downloads());
  EXPECT_EQ(taskIds(*f.manager), std::vector<std::string>{"a"});
}

// What a start finds in the state file's place, and where the user's bytes must be afterwards.
struct FoundFile {
  std::string what;
  // Puts the user's file in place; gives its bytes.
  std::function<std::string(test::ManagerFixture&)> plant;
  // Decides which place is checked for the user's bytes and whether the added task may appear on
  // disk.
  bool movedAside;  // else left where it is, with saving suspended
  // Reads the user's bytes back from where they must be (empty: the file at the kept place).
  std::function<std::string(test::ManagerFixture&)> readBack;
  // Undoes a chmod made by plant. It runs before the bytes are read back, which would fail under
  // the changed modes.
  std::function<void(test::ManagerFixture&)> restoreModes;
};

// The returned function owns a copy of the bytes, because it is called long after this one has
// returned.
std::function<std::string(test::ManagerFixture&)> planting(std::string bytes) {
  return [bytes](test::ManagerFixture& f) {
    test::writeWholeFile(f.statePath(), bytes);
    return bytes;
  };
}

// A state that would load without complaint. Cut in half it becomes undecodable, and behind mode
// 000 it is the permission alone that keeps it from being read.
const std::string kGoodState =
    R"({"settings":{"defaultSaveDir":"/tmp/zz"},"tasks":[)" + storedTask("a", 1, "paused") + "]}";

// A start over `c`, one change and a clean exit: the user's bytes survive all of it.
void expectKeptThroughAStart(const FoundFile& c) {
  SCOPED_TRACE(c.what);
  test::ManagerFixture f;
  // The fixture comes with a running manager. It has to be gone before the user's file is planted,
  // since its exit writes to the same path.
  f.manager.reset();
  removeFileQuietly(f.statePath());  // written by that manager's clean exit
  const std::string original = c.plant(f);
  f.start();

  GlobalStateSnapshot g = f.manager->GlobalSnapshot();
  // Starting must succeed with an empty list even when the file is unusable, and the trouble must
  // be both shown in the snapshot and reported once.
  EXPECT_TRUE(g.tasks.empty());
  EXPECT_FALSE(g.stateError.empty());
  EXPECT_EQ(f.reports().size(), 1u);

  // A change is what would normally write the file, so this is the moment at which the user's
  // bytes could be lost.
  f.manager->AddTask(pausedTask("new.bin"));
  ASSERT_TRUE(f.waitForSaves());
  const std::string kept = c.movedAside ? f.statePath() + ".corrupt" : f.statePath();
  if (c.movedAside) {
    // The user's bytes are kept aside, so saving goes on and the notice goes with the first save.
    EXPECT_EQ(storedTaskCount(f), 1u);
    EXPECT_EQ(f.manager->GlobalSnapshot().stateError, "");
  } else {
    // With the file still in place, saving stays suspended, so the notice has to remain. No copy
    // may appear beside it either.
    EXPECT_FALSE(f.manager->GlobalSnapshot().stateError.empty());
    EXPECT_FALSE(pathExists(f.statePath() + ".corrupt"));
  }
  f.manager.reset();  // the clean exit's save
  // Nothing more to report: nothing was attempted.
  EXPECT_EQ(f.reports().size(), 1u);
  if (c.restoreModes) c.restoreModes(f);
  // Compares with the bytes as planted, after the start, the change and the exit have all had
  // their chance to write.
  EXPECT_EQ(c.readBack ? c.readBack(f) : test::readWholeFile(kept), original);
}

// Bytes that are no JSON at all, a NUL among them.
constexpr char kGarbage[] = "\x00\xff not json \x1b";

TEST(StateFile, AFileThatCannotBeUsedIsKeptByteForByte) {
  // The garbage is built with an explicit length, since a string made from the bare pointer would
  // stop at its leading NUL. Taking 1 from sizeof leaves out the terminator. An empty file counts
  // as damaged and not as a first start, so it too is moved aside.
  const FoundFile cases[] = {
      {"garbage", planting(std::string(kGarbage, sizeof kGarbage - 1)), true, {}, {}},
      {"truncated JSON", planting(kGoodState.substr(0, kGoodState.size() / 2)), true, {}, {}},
      {"a member of the wrong type",
       planting(R"({"settings": {"defaultSaveDir": 5}, "tasks": []})"),
       true,
       {},
       {}},
      {"an empty file", planting(""), true, {}, {}},
      {"a folder in its place (cannot be read)",
       [](test::ManagerFixture& f) {
         // Reading a folder as a file fails, so there are no bytes to judge. The folder stays
         // where it is, and the file inside it stands for the user's data.
         EXPECT_TRUE(makeFolders(f.statePath()));
         test::writeWholeFile(f.statePath() + "/mine.txt", "mine");
         return std::string("mine");
       },
       false,
       [](test::ManagerFixture& f) { return test::readWholeFile(f.statePath() + "/mine.txt"); },
       {}},
  };
  for (const FoundFile& c : cases) expectKeptThroughAStart(c);
}

TEST(StateFile, AFileThatItsModesProtectIsKeptByteForByte) {
  // File permissions are checked against the effective user, so that is the id to ask for.
  if (::geteuid() == 0) {
    GTEST_SKIP() << "running as root, where file modes stop neither reads nor renames; the "
                    "unreadable case is covered by a folder in the file's place";
  }
  const FoundFile cases[] = {
      {"unreadable (mode 000)",
       [](test::ManagerFixture& f) {
         test::writeWholeFile(f.statePath(), kGoodState);
         // Without read permission the start cannot tell whether the state is good, so the file
         // must stay in place and saving must stop.
         EXPECT_EQ(::chmod(f.statePath().c_str(), 0), 0);
         return kGoodState;
       },
       false,
       {},
       [](test::ManagerFixture& f) { (void)::chmod(f.statePath().c_str(), 0600); }},
      {"undecodable in a read-only configuration folder",
       [](test::ManagerFixture& f) {
         test::writeWholeFile(f.statePath(), "{garbage");
         // Renaming a file needs write permission on its folder, not on the file. The damaged file
         // can be read here but not moved aside, so it falls under the same rule as an unreadable
         // one.
         EXPECT_EQ(::chmod(f.dir.file("config").c_str(), 0555), 0);
         return std::string("{garbage");
       },
       false,
       {},
       [](test::ManagerFixture& f) { (void)::chmod(f.dir.file("config").c_str(), 0755); }},
  };
  for (const FoundFile& c : cases) expectKeptThroughAStart(c);
}

TEST(StateFile, AnEarlierKeptCopyIsNeverReplaced) {
  test::ManagerFixture f;
  f.manager.reset();
  writeState(f, "{second");
  test::writeWholeFile(f.statePath() + ".corrupt", "{first");
  f.start();
  EXPECT_EQ(test::readWholeFile(f.statePath() + ".corrupt"), "{first");
  // The first name is taken, so the new copy gets a number added. The older copy must keep its own
  // bytes.
  EXPECT_EQ(test::readWholeFile(f.statePath() + ".corrupt.1"), "{second");
  // The notice has to give the name really used, or the user would be sent to the older copy.
  EXPECT_NE(f.manager->GlobalSnapshot().stateError.find(f.statePath() + ".corrupt.1"),
            std::string::npos);
}

TEST(StateFile, AFailedSaveIsReportedOnceShownAndRetriedAtTheNextChange) {
  test::ManagerFixture f;
  ASSERT_TRUE(makeFolders(f.statePath()));  // the final rename of every save fails
  f.manager->AddTask(pausedTask("a.bin"));
  ASSERT_TRUE(f.waitForSaves());
  const std::string shown = f.manager->GlobalSnapshot().stateError;
  EXPECT_NE(shown.find("rename"), std::string::npos) << shown;
  f.manager->AddTask(pausedTask("b.bin"));
  ASSERT_TRUE(f.waitForSaves());
  // Two saves have failed by now but only the first is reported, so a lasting fault does not
  // repeat itself at every change. The notice stays visible all the while.
  EXPECT_EQ(f.reports().size(), 1u);
  EXPECT_FALSE(f.manager->GlobalSnapshot().stateError.empty());
  EXPECT_EQ(test::entriesOf(f.dir.file("config")),
            std::vector<std::string>{"zephyn_state.json"});  // no temporary file is left

  // Removes the obstacle. rmdir works on an empty folder only, so its success also shows that no
  // failed save left anything inside.
  ASSERT_EQ(::rmdir(f.statePath().c_str()), 0);
  f.manager->AddTask(pausedTask("c.bin"));
  ASSERT_TRUE(f.waitForSaves());
  // A save writes the whole state, so the two tasks whose own saves failed reach the disk together
  // with the third.
  EXPECT_EQ(storedTaskCount(f), 3u);
  EXPECT_EQ(f.manager->GlobalSnapshot().stateError, "");
  // The count is asserted first because the next line reads the second report. That report tells
  // that saving works again.
  ASSERT_EQ(f.reports().size(), 2u);
  EXPECT_NE(f.reports()[1].find("saved again"), std::string::npos);
}

TEST(StateFile, ASlowDiskHoldsUpNoRequest) {
  test::ManagerFixture f;
  f.manager.reset();
  std::promise<void> release;
  // A shared future lets every call of the writer wait on the same release. Once it is set, later
  // saves pass straight through.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> entered{0};
  f.stateWriter = [&, released](const std::string& path, std::string_view data) {
    ++entered;
    released.wait();
    return writeFileAtomic(path, data, kPrivateFileMode);
  };
  f.start();
  f.manager->AddTask(pausedTask("a.bin"));
  // Makes sure a save is inside the writer before any request is made, otherwise the requests
  // might simply run ahead of it.
  ASSERT_TRUE(test::waitFor([&] { return entered == 1; }));

  // The writer is stuck inside the file system; requests still answer.
  auto requests = std::async(std::launch::async, [&] {
    f.manager->AddTask(pausedTask("b.bin"));
    f.manager->UpdateSettings(f.manager->GetSettings());
    return f.manager->GlobalSnapshot().tasks.size();
  });
  const bool answered = requests.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Comes before the assertion on purpose. If that one failed with the writer still blocked,
  // leaving the test would wait for good, since the future from std::async joins its thread when
  // destroyed.
  release.set_value();
  ASSERT_TRUE(answered);
  EXPECT_EQ(requests.get(), 2u);
  ASSERT_TRUE(f.waitForSaves());
  EXPECT_EQ(storedTaskCount(f), 2u);
}

TEST(StateFile, SaveNowAndACleanExitWriteAtOnce) {
  test::ManagerFixture f;
  f.saveInterval = std::chrono::hours(1);  // the writer itself would wait an hour
  // The interval is set on the fixture, so a new manager has to be started for it to count.
  f.restart();
  f.manager->AddTask(pausedTask("a.bin"));  // the first change after a quiet spell goes at once
  ASSERT_TRUE(f.waitForSaves());
  f.manager->AddTask(pausedTask("b.bin"));
  // The second change falls within the hour, so the disk still has one task. That makes the next
  // count proof of what saveStateNow did.
  EXPECT_EQ(storedTaskCount(f), 1u);
  f.manager->saveStateNow();
  // Read without waiting for the writer, so the save must be finished when the call returns.
  EXPECT_EQ(storedTaskCount(f), 2u);

  f.manager->AddTask(pausedTask("c.bin"));
  // Pausing everything saves at once as well: the third task is on disk as soon as the call is
  // back.
  f.manager->PauseAll();
  EXPECT_EQ(storedTaskCount(f), 3u);

  f.manager->AddTask(pausedTask("d.bin"));
  // Destroying the manager writes what was still pending, here the fourth task.
  f.manager.reset();
  EXPECT_EQ(storedTaskCount(f), 4u);
}

TEST(StateFile, ATaskWithAllItsBytesInIsOnDiskBeforeItsFileMoves) {
  test::TestHttpServer server;
  server.serveFile("/done.bin", test::patternContent(64 * 1024));
  test::ManagerFixture f(NewOptimizedHTTPClient());
  // The save for adding the task uses up the one immediate write, and the next timed one is an
  // hour away.
  f.saveInterval = std::chrono::hours(1);  // only a synchronous save reaches the disk in time
  f.restart();
  CreateTaskRequest req;
  req.url = server.url("/done.bin");
  req.fileName = "done.bin";
  const std::string id = f.manager->AddTask(req)->id;  // the first change is written at once
  ASSERT_TRUE(
      test::waitFor([&] { return f.manager->GetTask(id)->status == TaskStatus::Completed; }));
  auto root = decodeFirstValue(test::readWholeFile(f.statePath()));
  ASSERT_TRUE(root);
  ASSERT_EQ((*root)["tasks"].size(), 1u);
  // The file written when the task was added could not hold this count of 65536 bytes. Finding it
  // here means that another save was made on the way to completion.
  EXPECT_EQ((*root)["tasks"][0]["downloaded"], 64 * 1024);
}

TEST(StateFile, SegmentsAndCountersSurviveARestart) {
  test::ManagerFixture f;
  f.manager.reset();
  // The numbers agree with each other: the segment starts at 0 and stands at 300, which matches
  // the 300 bytes downloaded out of 1000.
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
  // Asserted, since the lines below index into the list.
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
  // The same number is used for the task's count and for its segment's position, so that the two
  // files each describe a consistent state and differ only in progress.
  auto task = [&](int downloaded, const std::string& id) {
    return R"({"id":")" + id +
           R"(","url":"http://h.test/big.bin","fileName":"big.bin",)"
           R"("targetPath":")" +
           target +
           R"(","status":"paused","createdAt":1,"totalSize":1000,)"
           R"("downloaded":)" +
           std::to_string(downloaded) + "," + segments(downloaded) + "}";
  };
  writeState(f, R"({"settings":{"defaultSaveDir":"/tmp/zz"},"tasks":[)" + task(100, "a") + "]}");
  // The metadata file lies beside the target and carries the same id with 700 bytes against 100 in
  // the state file, as when the program ended before it could save its state.
  test::writeWholeFile(target + ".korvan.meta", task(700, "a"));
  f.start();
  EXPECT_EQ(f.manager->GetTask("a")->downloaded, 700);
  EXPECT_EQ(f.manager->GetTask("a")->segments.at(0).current, 700);

  // A metadata file of another task, or with less progress, is not used.
  f.manager.reset();
  // The state is written again because the manager just closed had already taken over the 700
  // bytes and saves on exit.
  writeState(f, R"({"settings":{"defaultSaveDir":"/tmp/zz"},"tasks":[)" + task(100, "a") + "]}");
  // This one has even more progress, 900 bytes, so only the foreign id can be the reason for
  // leaving it out.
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
      // Writes back the settings just read, so the content stays the same while eight threads
      // cause 80 changes to be saved side by side with each other.
      for (int k = 0; k < 10; ++k) f.manager->UpdateSettings(f.manager->GetSettings());
    });
  }
  // Destroying a jthread joins it, so every update has been made before the wait for the last save
  // begins.
  savers.clear();
  ASSERT_TRUE(f.waitForSaves());
  auto root = decodeFirstValue(test::readWholeFile(f.statePath()));
  ASSERT_TRUE(root);
  // The file decodes as a whole and has each of the 20 tasks, which two writes mixed together
  // would hardly give.
  EXPECT_EQ((*root)["tasks"].size(), 20u);
}

TEST(TaskIds, SixteenLowerCaseHexDigits) {
  for (int i = 0; i < 50; ++i) {
    std::string id = generateTaskID();
    ASSERT_EQ(id.size(), 16u);
    // Upper-case letters would be found as foreign characters too, so this pins the letter case as
    // well as the digits.
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_NE(generateTaskID(), generateTaskID());
}

}  // namespace
}  // namespace zephyn
