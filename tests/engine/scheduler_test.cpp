// The queue scheduler: how many tasks run at once and which start first. Runs here stay in
// their probe (the client holds every request), which counts as active.
#include <gtest/gtest.h>

#include <future>

#include "base/files.h"
#include "manager_fixture.h"

namespace zephyn {

class TaskLockProbe {
 public:
  static std::unique_lock<CountingSharedMutex> hold(DownloadTask& task) {
    return std::unique_lock<CountingSharedMutex>(task.mu_);
  }
};
namespace {

CreateTaskRequest waiting(const std::string& name) {
  CreateTaskRequest req;
  req.url = "http://h.test/" + name;
  req.fileName = name;  // no probe at creation; the run probes because the size is unknown
  req.autoStart = false;
  return req;
}

std::map<std::string, TaskStatus> statuses(Manager& m) {
  std::map<std::string, TaskStatus> out;
  for (const TaskSnapshot& t : m.GlobalSnapshot().tasks) out[t.fileName] = t.status;
  return out;
}

int activeCount(Manager& m) {
  return static_cast<int>(m.GlobalSnapshot().activeTasksCount);
}

TEST(Scheduler, StartsTheOldestWaitingTasksUpToTheLimit) {
  test::ManagerFixture f(std::make_shared<test::HangingHttpClient>());
  Settings s = f.manager->GetSettings();
  s.maxConcurrentTasks = 3;
  f.manager->UpdateSettings(s);
  for (const char* name : {"a", "b", "c", "d"}) f.manager->AddTask(waiting(name));
  f.manager->ResumeAll();
  auto st = statuses(*f.manager);
  EXPECT_EQ(st["a"], TaskStatus::Probing);
  EXPECT_EQ(st["b"], TaskStatus::Probing);
  EXPECT_EQ(st["c"], TaskStatus::Probing);
  EXPECT_EQ(st["d"], TaskStatus::Queued);

  // A pause frees a slot for the next waiting task.
  std::string a;
  for (const TaskSnapshot& t : f.manager->GlobalSnapshot().tasks) {
    if (t.fileName == "a") a = t.id;
  }
  EXPECT_TRUE(f.manager->PauseTask(a));
  EXPECT_TRUE(test::waitFor([&] { return statuses(*f.manager)["d"] == TaskStatus::Probing; }));
  EXPECT_EQ(statuses(*f.manager)["a"], TaskStatus::Paused);
  EXPECT_EQ(activeCount(*f.manager), 3);

  // Raising the limit starts waiting tasks at once; lowering it stops nothing.
  f.manager->AddTask(waiting("e"));
  f.manager->ResumeAll();
  EXPECT_EQ(statuses(*f.manager)["e"], TaskStatus::Queued);
  s.maxConcurrentTasks = 5;
  f.manager->UpdateSettings(s);
  EXPECT_EQ(activeCount(*f.manager), 5);
  s.maxConcurrentTasks = 1;
  f.manager->UpdateSettings(s);
  EXPECT_EQ(activeCount(*f.manager), 5);
}

TEST(Scheduler, ALimitOfZeroRunsFour) {
  test::ManagerFixture f(std::make_shared<test::HangingHttpClient>());
  f.manager.reset();
  std::string tasks;
  for (int i = 1; i <= 6; ++i) {
    if (i > 1) tasks += ",";
    tasks += R"({"id":"t)" + std::to_string(i) + R"(","url":"http://h.test/)" + std::to_string(i) +
             R"(","fileName":"f)" + std::to_string(i) + R"(","saveDir":")" + f.dir.path() +
             R"(","status":"queued","createdAt":)" + std::to_string(i) + "}";
  }
  ASSERT_TRUE(makeFolders(f.dir.file("config")));
  test::writeWholeFile(f.statePath(), R"({"settings":{"defaultSaveDir":")" + f.dir.path() +
                                          R"(","maxConcurrentTasks":0},"tasks":[)" + tasks + "]}");
  f.start();
  EXPECT_EQ(activeCount(*f.manager), 0);  // loading starts nothing
  f.manager->ResumeAll();
  EXPECT_EQ(activeCount(*f.manager), 4);
  auto st = statuses(*f.manager);
  EXPECT_EQ(st["f1"], TaskStatus::Probing);
  EXPECT_EQ(st["f6"], TaskStatus::Queued);
}

TEST(Scheduler, ConcurrentPassesNeverExceedTheLimit) {
  test::ManagerFixture f(std::make_shared<test::HangingHttpClient>());
  Settings s = f.manager->GetSettings();
  s.maxConcurrentTasks = 2;
  f.manager->UpdateSettings(s);
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i)
    ids.push_back(f.manager->AddTask(waiting("x" + std::to_string(i)))->id);
  std::vector<std::jthread> resumers;
  for (const std::string& id : ids) resumers.emplace_back([&, id] { f.manager->ResumeTask(id); });
  resumers.clear();
  EXPECT_EQ(activeCount(*f.manager), 2);
}

// A pass over a long history reads again only the tasks that changed since the last pass: an
// add answers while another task's lock is held elsewhere, and that task's next change is seen.
TEST(Scheduler, APassTakesNoLockOfTasksThatDidNotChange) {
  test::ManagerFixture f(std::make_shared<test::HangingHttpClient>());
  f.manager->AddTask(waiting("a"));
  f.manager->AddTask(waiting("b"));
  RegistryView view = f.manager->View();  // keeps the tasks alive
  ASSERT_EQ(view.tasks.size(), 2u);
  DownloadTask& a = view.tasks[1].task();
  auto held = TaskLockProbe::hold(a);
  auto add = std::async(std::launch::async, [&] { return f.manager->AddTask(waiting("c")); });
  const bool answered = add.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  held.unlock();
  ASSERT_TRUE(answered);
  ASSERT_TRUE(add.get());
  EXPECT_TRUE(f.manager->ResumeTask(view.tasks[1].id()));  // a change: the next pass sees it
  EXPECT_EQ(statuses(*f.manager)["a"], TaskStatus::Probing);
  EXPECT_EQ(statuses(*f.manager)["b"], TaskStatus::Paused);
}

}  // namespace
}  // namespace zephyn
