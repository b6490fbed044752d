/*
 * Exercises how the manager fills, checks and stores user preferences. The tests share one round
 * trip: take a copy with GetSettings, change fields in that copy, hand the whole struct to
 * UpdateSettings, then look at the returned value, the stored value or a side effect in the
 * fixture. A fresh fixture per test keeps folders, recorded desktop calls and the state file
 * apart. Within a test the manager's state carries over from one update to the next.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "base/files.h"

#include "manager_fixture.h"

namespace zephyn {
namespace {

TEST(Settings, DefaultsComeFromTheMachineAndTheDesktop) {
  test::ManagerFixture f;
  Settings s = f.manager->GetSettings();
  EXPECT_EQ(s.defaultSaveDir, f.downloads());
  EXPECT_EQ(s.defaultConnections, f.hardware.recommendedConnections);
  EXPECT_EQ(s.maxConcurrentTasks, f.hardware.recommendedConcurrent);
  EXPECT_EQ(s.globalSpeedLimitBps, 0);
  EXPECT_TRUE(s.autoCategorize && s.clipboardMonitor && s.browserIntercept && s.soundEffects);
  EXPECT_FALSE(s.runOnStartup);
  EXPECT_EQ(s.theme, "black");
  EXPECT_EQ(s.language, "ko");
}

TEST(Settings, UpdatesAreValidatedFieldByField) {
  test::ManagerFixture f;
  // Snapshot of the defaults. The checks for refused numbers compare with it, so those cases must
  // come before the case that stores a new value in the same field.
  const Settings before = f.manager->GetSettings();
  struct Case {
    std::function<void(Settings&)> change;
    std::function<void(const Settings&)> check;
  };
  // Order matters, because the cases run against one manager. The limit of -1 is refused and
  // leaves the 5000 stored just before it, and the empty theme keeps "white" from the
  // "light-frost" case. Numbers out of range keep the old value instead of being clamped: 64
  // connections do not become 32.
  const Case cases[] = {
      {[](Settings& s) { s.defaultConnections = 0; },
       [&](const Settings& s) { EXPECT_EQ(s.defaultConnections, before.defaultConnections); }},
      {[](Settings& s) { s.defaultConnections = 64; },
       [&](const Settings& s) { EXPECT_EQ(s.defaultConnections, before.defaultConnections); }},
      {[](Settings& s) { s.defaultConnections = 32; },
       [](const Settings& s) { EXPECT_EQ(s.defaultConnections, 32); }},
      {[](Settings& s) { s.maxConcurrentTasks = 17; },
       [&](const Settings& s) { EXPECT_EQ(s.maxConcurrentTasks, before.maxConcurrentTasks); }},
      {[](Settings& s) { s.maxConcurrentTasks = 16; },
       [](const Settings& s) { EXPECT_EQ(s.maxConcurrentTasks, 16); }},
      {[](Settings& s) { s.globalSpeedLimitBps = 5000; },
       [](const Settings& s) { EXPECT_EQ(s.globalSpeedLimitBps, 5000); }},
      {[](Settings& s) { s.globalSpeedLimitBps = -1; },
       [](const Settings& s) { EXPECT_EQ(s.globalSpeedLimitBps, 5000); }},
      {[](Settings& s) { s.globalSpeedLimitBps = 0; },
       [](const Settings& s) { EXPECT_EQ(s.globalSpeedLimitBps, 0); }},
      {[](Settings& s) { s.theme = "light-frost"; },
       [](const Settings& s) { EXPECT_EQ(s.theme, "white"); }},
      {[](Settings& s) { s.theme = ""; }, [](const Settings& s) { EXPECT_EQ(s.theme, "white"); }},
      {[](Settings& s) { s.theme = "dark"; }, [](const Settings& s) { EXPECT_EQ(s.theme, "black"); }},
      {[](Settings& s) { s.language = "de"; }, [](const Settings& s) { EXPECT_EQ(s.language, "ko"); }},
      {[](Settings& s) { s.language = "EN"; }, [](const Settings& s) { EXPECT_EQ(s.language, "ko"); }},
      {[](Settings& s) { s.language = "ja"; }, [](const Settings& s) { EXPECT_EQ(s.language, "ja"); }},
      {[](Settings& s) { s.clipboardMonitor = false; },
       [](const Settings& s) { EXPECT_FALSE(s.clipboardMonitor); }},
      {[](Settings& s) { s.defaultSaveDir = ""; },
       [&](const Settings& s) { EXPECT_EQ(s.defaultSaveDir, before.defaultSaveDir); }},
  };
  for (const Case& c : cases) {
    Settings s = f.manager->GetSettings();
    c.change(s);
    Settings result = f.manager->UpdateSettings(s);
    c.check(result);
    // The returned struct and the stored one must agree, so a correction made only in the return
    // value would fail here.
    c.check(f.manager->GetSettings());
  }
}

TEST(Settings, NewDefaultFolderIsCreated) {
  test::ManagerFixture f;
  Settings s = f.manager->GetSettings();
  // Two levels are missing, so creating just the last one would not be enough.
  s.defaultSaveDir = f.dir.file("elsewhere/deeper");
  f.manager->UpdateSettings(s);
  EXPECT_TRUE(isFolder(s.defaultSaveDir));
}

TEST(Settings, StartAtLoginIsAppliedOnlyWhenItChanges) {
  test::ManagerFixture f;
  Settings s = f.manager->GetSettings();
  s.runOnStartup = true;
  f.manager->UpdateSettings(s);
  f.manager->UpdateSettings(s);  // the same value again does not touch the entry
  s.runOnStartup = false;
  f.manager->UpdateSettings(s);
  std::vector<std::string> calls = f.desktop.calls();
  // Three updates ask for on, on, off, starting from the default of off. Only two of them are
  // changes, hence one call of each kind.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "autorun on"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "autorun off"), 1);
}

TEST(Settings, EveryUpdateWritesTheStateFile) {
  test::ManagerFixture f;
  EXPECT_FALSE(pathExists(f.statePath()));
  // Passes the settings back unchanged, so the write cannot depend on a difference.
  f.manager->UpdateSettings(f.manager->GetSettings());
  // The file is checked only after pending saves have finished, otherwise the result would depend
  // on timing.
  ASSERT_TRUE(f.waitForSaves());
  EXPECT_TRUE(pathExists(f.statePath()));
}

}  // namespace
}  // namespace zephyn
