#include "platform/process.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "fake_tools.h"
#include "support/sandbox.h"

namespace zephyn {
namespace {

TEST(Process, CaptureReturnsStandardOutputAndFailsOnBadExit) {
  test::FakeTools tools;
  tools.add("speaks", "line one\nline two\n");
  tools.add("fails", "partial", 3);
  EXPECT_EQ(runAndCapture({"speaks"}, kToolTimeLimit, systemClock()), "line one\nline two\n");
  auto failed = runAndCapture({"fails"}, kToolTimeLimit, systemClock());
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("exit status 3"), std::string::npos);
  EXPECT_FALSE(runAndCapture({"not-installed"}, kToolTimeLimit, systemClock()).has_value());
  EXPECT_FALSE(runAndWait({"fails"}, kToolTimeLimit, systemClock()).has_value());
  EXPECT_TRUE(runAndWait({"speaks"}, kToolTimeLimit, systemClock()).has_value());
  EXPECT_FALSE(startDetached({"not-installed"}, {}, kNoTimeLimit, systemClock()).has_value());
}

TEST(Process, ArgumentsArriveVerbatimWithoutAShell) {
  test::FakeTools tools;
  tools.add("echoes");
  const test::FakeTools::Call args = {"a b", "$(touch pwned)", "\"q\" 'r'", "-e", "x;y|z", ""};
  test::FakeTools::Call argv = {"echoes"};
  argv.insert(argv.end(), args.begin(), args.end());
  ASSERT_TRUE(runAndWait(argv, kToolTimeLimit, systemClock()).has_value());
  EXPECT_EQ(tools.calls("echoes"), std::vector<test::FakeTools::Call>{args});
}

TEST(Process, ProgramsAreNotLookedUpInTheWorkingFolder) {
  test::FakeTools tools;
  tools.add("known");
  test::TempDir work;
  tools.addScriptAt(work.file("local"), "");
  char previous[4096];
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
  // The working folder belongs to the whole process, so it is put back right after the two lookups
  // and before their results are checked.
  ASSERT_EQ(::chdir(work.path().c_str()), 0);
  // An empty PATH entry traditionally means the working folder. The leading "::" and the closing
  // ":" supply such entries, and findOnPath must skip them: "local" lies in the working folder and
  // stays unfound, while "known" comes from the one named entry.
  test::ScopedEnv path("PATH", "::" + tools.bin() + ":");
  auto local = findOnPath("local");
  auto known = findOnPath("known");
  ASSERT_EQ(::chdir(previous), 0);
  EXPECT_EQ(local, std::nullopt);
  EXPECT_EQ(known, tools.bin() + "/known");
  // A name with a slash is taken as a path; /bin is not on the PATH set above.
  EXPECT_EQ(findOnPath("/bin/sh"), "/bin/sh");
}

TEST(Process, DetachedChildrenAreReapedAndReportTheirExit) {
  test::FakeTools tools;
  test::TempDir scratch;
  std::string pidFile = scratch.file("pid");
  tools.addScript("quick", "echo $$ > '" + pidFile + "'\nexit \"$1\"\n");

  std::atomic<int> outcome{-1};
  ASSERT_TRUE(
      startDetached(
          {"quick", "0"}, [&](bool ok) { outcome = ok ? 1 : 0; }, kNoTimeLimit, systemClock())
          .has_value());
  ASSERT_TRUE(test::waitFor([&] { return outcome.load() == 1; }));
  pid_t pid = std::stoi(test::readWholeFile(pidFile));
  // A zombie still answers signal 0; a reaped child does not exist any more.
  EXPECT_TRUE(test::waitFor([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }));

  ASSERT_TRUE(
      startDetached(
          {"quick", "4"}, [&](bool ok) { outcome = ok ? 1 : 0; }, kNoTimeLimit, systemClock())
          .has_value());
  EXPECT_TRUE(test::waitFor([&] { return outcome.load() == 0; }));
}

TEST(Process, ChildrenDoNotInheritTheBlockedShutdownSignals) {
  sigset_t set, previous;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, &previous);
  test::FakeTools tools;
  tools.addScript("mask", "exec /bin/grep SigBlk /proc/self/status\n");
  auto out = runAndCapture({"mask"}, kToolTimeLimit, systemClock());
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "SigBlk:\t0000000000000000\n");
}

// A tool that records its own pid and the pid of a child it leaves running, then hangs.
struct HangingTool {
  // The default initialisers of the members below run before this body, so self and child already
  // hold their paths when the script text is put together.
  explicit HangingTool(test::FakeTools& tools, const std::string& name = "hangs") {
    // The child is recorded before the tool itself, which marks the tool as started.
    tools.addScript(name, "/bin/sleep 30 &\necho $! > '" + child + "'\necho $$ > '" + self +
                              "'\necho partial\nwait\n");
  }
  // Ended: reaped, or a zombie that only waits for whoever adopted it.
  static bool gone(const std::string& pidFile) {
    std::string text = test::readWholeFile(pidFile);
    // No pid recorded yet means the tool never got that far, which is not the same as gone. It
    // also keeps std::stoi from throwing on empty text.
    if (text.empty()) return false;
    pid_t pid = std::stoi(text);
    return test::waitFor([&] {
      if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
      std::string stat = test::readWholeFile("/proc/" + std::to_string(pid) + "/stat");
      // The state letter follows the command name, which stands in parentheses and may itself
      // contain one, so the last ")" is searched. A line such as "812 (sleep) Z 1" matches.
      size_t close = stat.rfind(')');
      return close != std::string::npos && stat.compare(close, 3, ") Z") == 0;
    });
  }
  bool allGone() const { return gone(self) && gone(child); }

  // Must stay ahead of self and child: members are initialised in the order they are declared, and
  // both paths are built from this folder.
  test::TempDir scratch;
  std::string self = scratch.file("self");
  std::string child = scratch.file("child");
};

// Limits are measured on a manual clock that moves on only once the tool has started, so what
// is asserted does not depend on how fast the machine starts a shell script.
TEST(Process, AToolThatOverrunsItsLimitIsEndedWithWhatItStartedAndFails) {
  using std::chrono::milliseconds;
  test::FakeTools tools;
  tools.add("quick", "done\n");
  EXPECT_EQ(runAndCapture({"quick"}, milliseconds(5000), systemClock()), "done\n");

  struct Case {
    const char* name;
    std::function<Status(const Argv&, std::shared_ptr<const Clock>)> run;
  };
  const Case cases[] = {
      {"capture",
       [](const Argv& argv, std::shared_ptr<const Clock> clock) -> Status {
         auto out = runAndCapture(argv, milliseconds(400), std::move(clock));
         if (!out) return std::unexpected(out.error());
         return {};
       }},
      {"wait",
       [](const Argv& argv, std::shared_ptr<const Clock> clock) {
         return runAndWait(argv, milliseconds(400), std::move(clock));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HangingTool hang(tools);
    auto clock = std::make_shared<test::ManualClock>();
    test::AdvanceOnStart overrun(*clock, hang.self, milliseconds(400));
    Status st = c.run({"hangs"}, clock);
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().message().find("hangs: no answer within 400 ms"), std::string::npos);
    EXPECT_TRUE(hang.allGone());
  }
}

TEST(Process, ADetachedToolWithALimitIsEndedAndReportsFailure) {
  test::FakeTools tools;
  HangingTool hang(tools);
  auto clock = std::make_shared<test::ManualClock>();
  std::atomic<int> outcome{-1};
  ASSERT_TRUE(
      startDetached(
          {"hangs"}, [&](bool ok) { outcome = ok ? 1 : 0; }, std::chrono::milliseconds(400), clock)
          .has_value());
  // Can follow the start here, because a detached start returns while the tool is still running.
  test::AdvanceOnStart overrun(*clock, hang.self, std::chrono::milliseconds(400));
  ASSERT_TRUE(test::waitFor([&] { return outcome.load() == 0; }));
  EXPECT_TRUE(hang.allGone());
}

TEST(Process, AStartIsWatchedForAnEarlyFailure) {
  test::FakeTools tools;
  tools.add("fine");
  tools.add("refuses", "", 3);
  test::TempDir scratch;
  const std::string pidFile = scratch.file("pid");
  // exec replaces the shell but keeps its pid, so the recorded pid is that of the sleep.
  tools.addScript("stays", "echo $$ > '" + pidFile + "'\nexec /bin/sleep 30\n");
  const auto watch = std::chrono::milliseconds(100);
  // Until a tool has started, the watch does not end: a quick exit is always seen.
  auto clock = std::make_shared<test::ManualClock>();

  // The clock stands still for these three starts, so it is the exit that decides: status 0 counts
  // as a good start, any other as a failure.
  EXPECT_TRUE(startAndWatch({"fine"}, watch, clock).has_value());
  auto refused = startAndWatch({"refuses"}, watch, clock);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("exit status 3"), std::string::npos);
  EXPECT_FALSE(startAndWatch({"not-installed"}, watch, clock).has_value());

  {
    // Moves the clock by the whole watch once the pid is written. The watch then ends with the
    // tool still running, which counts as success.
    test::AdvanceOnStart watched(*clock, pidFile, watch);
    ASSERT_TRUE(startAndWatch({"stays"}, watch, clock).has_value());
  }
  pid_t pid = std::stoi(test::readWholeFile(pidFile));
  EXPECT_EQ(::kill(pid, 0), 0);  // a window that lives on is not ended
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(HangingTool::gone(pidFile));  // and it is still reaped
}

}  // namespace
}  // namespace zephyn
