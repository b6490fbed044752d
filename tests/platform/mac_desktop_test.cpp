/*
 * Runs MacDesktop against recording scripts, both on PATH and at the absolute places where system
 * tools and browsers are looked up. Those places are moved under a folder of the sandbox, so a
 * test decides exactly which browsers and tools are present. Each test calls an operation, then
 * compares the recorded arguments, the files written and the result. Tools started without waiting
 * are polled with waitForCalls before their record is read, and one test uses a manual clock to
 * make a tool overrun its limit.
 */
#include "platform/mac_desktop.h"

#include <unistd.h>

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "base/files.h"
#include "desktop_sandbox.h"

namespace zephyn {
namespace {

using Call = test::FakeTools::Call;
using Calls = std::vector<Call>;

// Begins with a slash because it is appended directly to the system root.
constexpr const char* kLsregister =
    "/System/Library/Frameworks/CoreServices.framework/Frameworks/LaunchServices.framework/"
    "Support/lsregister";

// Holds the sandbox and a desktop whose system root lies inside it. The root starts without any
// browser or system tool; a test adds those it needs with addAt.
class MacDesktopTest : public testing::Test {
 protected:
  // Uses the same system root as `desktop` but lets the test choose the program path; nullopt
  // means that the path cannot be found.
  MacDesktop desktopWithExecutable(std::optional<std::string> exe) {
    DesktopOptions options;
    options.systemRoot = systemRoot();
    options.executable = [exe] { return exe; };
    options.clock = systemClock();
    return MacDesktop(options);
  }
  std::string systemRoot() const { return sandbox.root.file("system"); }
  std::string profile() const { return sandbox.tmp + "/Zephyn_AppProfile"; }

  // Must come before `desktop`, whose initializer already asks the sandbox for a path.
  test::DesktopSandbox sandbox;
  MacDesktop desktop{test::optionsOnTheSystemClock(sandbox.root.file("system"))};
};

TEST_F(MacDesktopTest, ClipboardIsPbpasteOutputUnchangedOrEmptyOnFailure) {
  EXPECT_EQ(desktop.ReadClipboardText(), "");  // no pbpaste at all

  sandbox.tools.add("pbpaste", "  https://a.example/file.zip\n");
  // The leading blanks and the newline must both survive: trimming is left to whoever uses the
  // text.
  EXPECT_EQ(desktop.ReadClipboardText(), "  https://a.example/file.zip\n");
  // One run without arguments, which differs from no run at all: Calls{{}} holds a single empty
  // Call.
  EXPECT_EQ(sandbox.tools.calls("pbpaste"), Calls{{}});

  // Replaces the script under the same name. It prints bytes and then fails, so the exit status
  // and not the output must decide the result.
  sandbox.tools.add("pbpaste", "\x89PNG", 1);
  EXPECT_EQ(desktop.ReadClipboardText(), "");
}

TEST_F(MacDesktopTest, OpenAndRevealUseOpenWithAbsolutePaths) {
  std::string file = sandbox.root.file("report.pdf");
  test::writeWholeFile(file, "x");
  sandbox.tools.add("open");

  desktop.ShowInExplorer(file);
  // The log is never cleared within a test, so each step waits for one run more than the last and
  // reads the next index.
  ASSERT_TRUE(sandbox.tools.waitForCalls("open", 1));
  EXPECT_EQ(sandbox.tools.calls("open")[0], (Call{"-R", file}));

  ::unlink(file.c_str());
  desktop.ShowInExplorer(file);  // gone: its folder opens instead
  ASSERT_TRUE(sandbox.tools.waitForCalls("open", 2));
  EXPECT_EQ(sandbox.tools.calls("open")[1], (Call{sandbox.root.path()}));

  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  desktop.OpenFileDefault("relative/name.txt");
  ASSERT_TRUE(sandbox.tools.waitForCalls("open", 3));
  EXPECT_EQ(sandbox.tools.calls("open")[2], (Call{std::string(cwd) + "/relative/name.txt"}));

  desktop.ShowOrRestoreMainWindow("http://127.0.0.1:17890");
  ASSERT_TRUE(sandbox.tools.waitForCalls("open", 4));
  EXPECT_EQ(sandbox.tools.calls("open")[3], (Call{"http://127.0.0.1:17890"}));
}

TEST_F(MacDesktopTest, FolderChooserScriptQuotesTheInitialFolder) {
  // Left without its closing parenthesis so that each case can end it or first add a default
  // location.
  const std::string prompt =
      "POSIX path of (choose folder with prompt \"Zephyn — 다운로드 저장 폴더를 선택하세요\"";
  struct Case {
    std::string initial;
    std::string script;
  };
  // Blank input counts as no folder. In the last case the outer blanks go first, then each quote
  // gains a backslash and the backslash is doubled: Down "loads"\x becomes Down \"loads\"\\x.
  // Unescaped, the first quote would end the AppleScript string and break the script.
  const Case cases[] = {
      {"", prompt + ")"},
      {"  \t", prompt + ")"},
      {" /Users/me/Down \"loads\"\\x ",
       prompt + " default location POSIX file \"/Users/me/Down \\\"loads\\\"\\\\x\")"},
  };
  sandbox.tools.add("osascript", "", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.initial);
    auto chosen = desktop.PickFolderDialog(c.initial);
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(*chosen, "");  // cancelled
    // Runs from earlier cases stay in the log, so the latest one is at the back.
    EXPECT_EQ(sandbox.tools.calls("osascript").back(), (Call{"-e", c.script}));
  }
}

// The newline that ends the tool's output is removed, while the slash after the folder name is
// kept. Neither "picked" nor "new folder" exists beforehand, so both have to be created.
TEST_F(MacDesktopTest, ChosenFolderIsTrimmedAndCreated) {
  std::string target = sandbox.root.file("picked/new folder");
  sandbox.tools.add("osascript", target + "/\n");
  auto chosen = desktop.PickFolderDialog("");
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, target + "/");
  EXPECT_TRUE(isFolder(target));
}

// A missing chooser gives an empty path and no error, just as a cancelled one does.
TEST_F(MacDesktopTest, MissingOsascriptReadsAsCancel) {
  auto chosen = desktop.PickFolderDialog("/somewhere");
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, "");
}

TEST_F(MacDesktopTest, LaunchAgentIsWrittenLoadedUnloadedAndRemoved) {
  // The &, < and > are legal in a path but not in XML text, so the file must hold them as &amp;,
  // &lt; and &gt;.
  const std::string exe = "/Applications/Zephyn & <Co>.app/Contents/MacOS/zephyn";
  MacDesktop mac = desktopWithExecutable(exe);
  const std::string plist = sandbox.home + "/Library/LaunchAgents/com.zephyn.engine.plist";
  EXPECT_EQ(mac.launchAgentPath(), plist);
  EXPECT_FALSE(mac.IsStartupAutoRunEnabled());

  sandbox.tools.add("launchctl");
  ASSERT_TRUE(mac.SetStartupAutoRun(true).has_value());
  EXPECT_TRUE(mac.IsStartupAutoRunEnabled());
  EXPECT_EQ(test::readWholeFile(plist),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>Label</key>\n"
            "\t<string>com.zephyn.engine</string>\n"
            "\t<key>ProgramArguments</key>\n"
            "\t<array>\n"
            "\t\t<string>/Applications/Zephyn &amp; &lt;Co&gt;.app/Contents/MacOS/zephyn</string>\n"
            "\t\t<string>--headless</string>\n"
            "\t</array>\n"
            "\t<key>RunAtLoad</key>\n"
            "\t<true/>\n"
            "\t<key>KeepAlive</key>\n"
            "\t<false/>\n"
            "</dict>\n"
            "</plist>\n");
  struct stat st {};
  ASSERT_EQ(::stat(plist.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  ASSERT_TRUE(mac.SetStartupAutoRun(false).has_value());
  EXPECT_FALSE(mac.IsStartupAutoRunEnabled());
  EXPECT_FALSE(pathExists(plist));
  // Each change of the setting gives one launchctl run, both naming the same file. The log is read
  // without waiting, so the runs must be over when SetStartupAutoRun returns.
  EXPECT_EQ(sandbox.tools.calls("launchctl"), (Calls{{"load", plist}, {"unload", plist}}));
}

// With launchctl absent the property list alone carries the setting, and both changes still
// succeed. Without an executable there is nothing to start, so switching on must fail.
TEST_F(MacDesktopTest, LaunchAgentWorksWithoutLaunchctlButNeedsTheExecutable) {
  MacDesktop mac = desktopWithExecutable("/opt/zephyn");
  ASSERT_TRUE(mac.SetStartupAutoRun(true).has_value());
  EXPECT_TRUE(mac.IsStartupAutoRunEnabled());
  ASSERT_TRUE(mac.SetStartupAutoRun(false).has_value());
  EXPECT_FALSE(mac.IsStartupAutoRunEnabled());

  MacDesktop lost = desktopWithExecutable(std::nullopt);
  EXPECT_FALSE(lost.SetStartupAutoRun(true).has_value());
  EXPECT_FALSE(lost.IsStartupAutoRunEnabled());
}

TEST_F(MacDesktopTest, RegistrationRunsLsregisterOnTheExecutableAndItsBundle) {
  const std::string tool = systemRoot() + kLsregister;
  const std::string bundled = "/Applications/Zephyn.app/Contents/MacOS/zephyn";
  MacDesktop inBundle = desktopWithExecutable(bundled);
  ASSERT_TRUE(inBundle.RegisterBrowserProtocol().has_value());  // no lsregister: nothing to do

  sandbox.tools.addAt(tool);
  ASSERT_TRUE(inBundle.RegisterBrowserProtocol().has_value());
  // Two runs come from one registration: first the program, then the bundle, which is the path cut
  // after ".app".
  EXPECT_EQ(sandbox.tools.calls(tool),
            (Calls{{"-R", "-f", bundled}, {"-R", "-f", "/Applications/Zephyn.app"}}));

  MacDesktop loose = desktopWithExecutable("/usr/local/bin/zephyn");
  ASSERT_TRUE(loose.RegisterBrowserProtocol().has_value());
  EXPECT_EQ(sandbox.tools.calls(tool).back(), (Call{"-R", "-f", "/usr/local/bin/zephyn"}));
  // Two runs from the bundled program plus one from the loose one. A path without ".app" has no
  // bundle to register, so it adds a single run.
  EXPECT_EQ(sandbox.tools.calls(tool).size(), 3u);

  sandbox.tools.addAt(tool, "", 1);
  EXPECT_TRUE(inBundle.RegisterBrowserProtocol().has_value());  // failures are not reported
}

TEST_F(MacDesktopTest, AppWindowStartsTheFirstPresentBrowserInAppMode) {
  const std::string edge =
      systemRoot() + "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge";
  const std::string arc = systemRoot() + "/Applications/Arc.app/Contents/MacOS/Arc";
  const std::string chrome =
      systemRoot() + "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome";
  // Present but not startable: the next candidate is tried.
  std::string chromeDir = chrome.substr(0, chrome.rfind('/'));
  ASSERT_TRUE(makeFolders(chromeDir).has_value());
  test::writeWholeFile(chrome, "not a program");
  // Arc is installed before Edge on purpose: Edge must still win, so the order comes from
  // MacDesktop's own preference and not from installation.
  sandbox.tools.addAt(arc);
  sandbox.tools.addAt(edge);

  ASSERT_TRUE(desktop.LaunchDesktopAppWindow("http://127.0.0.1:17890").has_value());
  ASSERT_TRUE(sandbox.tools.waitForCalls(edge));
  EXPECT_EQ(sandbox.tools.calls(edge)[0],
            (Call{"--app=http://127.0.0.1:17890", "--window-size=1360,860",
                  "--user-data-dir=" + profile(), "--disable-features=Translate", "--no-first-run",
                  "--no-default-browser-check"}));
  EXPECT_TRUE(isFolder(profile()));
  EXPECT_TRUE(sandbox.tools.calls(arc).empty());
}

// The system root has no browsers here, so the search has to go on to the Applications folder in
// the user's home. Brave is preferred to Edge there, although Edge is added first.
TEST_F(MacDesktopTest, AppWindowFindsBrowsersInTheUsersApplications) {
  const std::string brave =
      sandbox.home + "/Applications/Brave Browser.app/Contents/MacOS/Brave Browser";
  const std::string edge =
      sandbox.home + "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge";
  sandbox.tools.addAt(edge);
  sandbox.tools.addAt(brave);
  ASSERT_TRUE(desktop.LaunchDesktopAppWindow("http://127.0.0.1:1").has_value());
  ASSERT_TRUE(sandbox.tools.waitForCalls(brave));
  EXPECT_TRUE(sandbox.tools.calls(edge).empty());
}

TEST_F(MacDesktopTest, WithoutBrowsersTheDefaultBrowserOpensTheAddress) {
  sandbox.tools.add("open");
  // A blank address drops the whole query: the other values passed here must not show up in the
  // opened address either.
  ASSERT_TRUE(desktop.ShowAddDownloadDialog(17890, "  ", "r", "c", "ua", "f").has_value());
  ASSERT_TRUE(sandbox.tools.waitForCalls("open"));
  EXPECT_EQ(sandbox.tools.calls("open")[0], (Call{"http://127.0.0.1:17890"}));

  ASSERT_TRUE(
      desktop.ShowAddDownloadDialog(17890, " https://h.example/a b?x=1&y=2 ", "", "", "", "")
          .has_value());
  ASSERT_TRUE(sandbox.tools.waitForCalls("open", 2));
  // The spaces around the address are trimmed and the inner one becomes +. Its ? and & are encoded
  // so that they stay part of the single url value.
  EXPECT_EQ(sandbox.tools.calls("open")[1],
            (Call{"http://127.0.0.1:17890/?url=https%3A%2F%2Fh.example%2Fa+b%3Fx%3D1%26y%3D2"}));
}

TEST_F(MacDesktopTest, NoWindowIsReportedWhenNothingCouldShowIt) {
  EXPECT_FALSE(desktop.LaunchDesktopAppWindow("http://127.0.0.1:17890").has_value());  // no open
  sandbox.tools.add("open", "", 1);
  EXPECT_FALSE(
      desktop.ShowAddDownloadDialog(17890, "https://h.example/a", "", "", "", "").has_value());
  const std::string chrome =
      systemRoot() + "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome";
  sandbox.tools.addAt(chrome, "", 1);  // present but ends with an error at once
  EXPECT_FALSE(desktop.LaunchDesktopAppWindow("http://127.0.0.1:17890").has_value());
  EXPECT_EQ(sandbox.tools.calls(chrome).size(), 1u);
  // One run from the dialog and one after the browser failed. The first launch in this test came
  // before `open` was installed and left no record.
  EXPECT_EQ(sandbox.tools.calls("open").size(), 2u);
}

TEST_F(MacDesktopTest, AHangingClipboardToolIsEndedAndReadsEmpty) {
  test::TempDir scratch;
  const std::string started = scratch.file("started");
  DesktopOptions options;
  auto clock = std::make_shared<test::ManualClock>();
  options.clock = clock;
  // The clock moves by the clipboard limit once the tool has written its id, so the timeout does
  // not depend on how fast the machine starts it. The thread refers to the clock, so it is
  // declared after it and joined before the clock is released.
  test::AdvanceOnStart overrun(*clock, started, options.clipboardTimeLimit);
  MacDesktop mac(options);
  // "partial" is printed before the id is written, so output already exists when the limit passes.
  // The empty result shows that a tool cut short has its output thrown away.
  sandbox.tools.addScript("pbpaste",
                          "echo partial\necho $$ >> '" + started + "'\nexec /bin/sleep 30\n");
  EXPECT_EQ(mac.ReadClipboardText(), "");
}

}  // namespace
}  // namespace zephyn
