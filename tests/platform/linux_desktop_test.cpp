/*
 * Runs LinuxDesktop against recording scripts that stand in for the desktop's command-line tools,
 * and compares the arguments they received, the files written and the results returned. A test
 * installs the tools it wants, calls an operation, then reads the recorded runs back. Tools
 * started without waiting are polled with waitForCalls first, because their record may not exist
 * yet when the operation returns. Tests with hanging tools replace the system clock by a manual
 * one that moves on when a tool has written its process id. The tray test also uses MacDesktop,
 * since the stored callbacks belong to the process and not to one desktop object.
 */
#include "platform/linux_desktop.h"
#include "platform/mac_desktop.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/strings.h"
#include "desktop_sandbox.h"
#include "platform/desktop.h"

namespace zephyn {
namespace {

using Call = test::FakeTools::Call;
using Calls = std::vector<Call>;

// Returns only lines that a newline ends, so a process id still being written is left out:
// "12\n34" gives just "12". An empty text gives no lines, which keeps std::stoi in the callers
// from throwing on an empty string.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// Each test gets a fresh sandbox and a desktop on the system clock. Tests that need a particular
// executable path or a manual clock build their own LinuxDesktop beside it.
class LinuxDesktopTest : public testing::Test {
 protected:
  // `exe` is what the desktop is told about its own program; nullopt plays a process that cannot
  // find its path. The callback holds its own copy, so it stays valid after this function returns.
  LinuxDesktop desktopWithExecutable(std::optional<std::string> exe) {
    DesktopOptions options;
    options.executable = [exe] { return exe; };
    options.clock = systemClock();
    return LinuxDesktop(options);
  }

  // Declared before `desktop` so that it is set up first and torn down last; the desktop then
  // exists wholly within the sandbox.
  test::DesktopSandbox sandbox;
  LinuxDesktop desktop{test::optionsOnTheSystemClock()};
};

// Checks which clipboard tool wins when several are installed. With WAYLAND_DISPLAY set, wl-paste
// comes before xclip; without it, wl-paste is passed over even when present, and xclip comes
// before xsel.
TEST_F(LinuxDesktopTest, ClipboardComesFromTheToolForTheSession) {
  struct Case {
    const char* name;
    bool wayland;
    std::vector<std::string> installed;
    std::string expectedTool;
    Call expectedArgs;
  };
  const Case cases[] = {
      {"wayland", true, {"wl-paste", "xclip"}, "wl-paste", {"--no-newline", "--type", "text"}},
      {"wayland without wl-paste", true, {"xclip"}, "xclip", {"-selection", "clipboard", "-o"}},
      {"x11 prefers xclip",
       false,
       {"wl-paste", "xclip", "xsel"},
       "xclip",
       {"-selection", "clipboard", "-o"}},
      {"x11 with xsel only", false, {"xsel"}, "xsel", {"--clipboard", "--output"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Points PATH at a new folder for this case, hiding the fixture's own tools. A tool installed
    // by an earlier case therefore cannot be picked up here.
    test::FakeTools tools;
    test::ScopedEnv wayland("WAYLAND_DISPLAY",
                            c.wayland ? std::optional<std::string>("wayland-0") : std::nullopt);
    // Every tool prints its own name, so a wrong choice shows in the text as well as in the log.
    // The final newline must come back too, as clipboard text is returned unchanged.
    for (const std::string& tool : c.installed) tools.add(tool, tool + " text\n");
    EXPECT_EQ(desktop.ReadClipboardText(), c.expectedTool + " text\n");
    EXPECT_EQ(tools.calls(c.expectedTool), Calls{c.expectedArgs});
  }
}

// Having no tool and having a tool that fails both read as "". In the second case the script does
// print bytes, but its exit status 1 means they must be dropped.
TEST_F(LinuxDesktopTest, ClipboardWithoutTextOrToolsIsEmpty) {
  EXPECT_EQ(desktop.ReadClipboardText(), "");
  sandbox.tools.add("xclip", "\x89PNG\r\n", 1);  // only an image: no text target
  EXPECT_EQ(desktop.ReadClipboardText(), "");
}

TEST_F(LinuxDesktopTest, OpenUsesXdgOpenWithAnAbsolutePath) {
  sandbox.tools.add("xdg-open");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // A relative name has to be joined to the working directory before it is handed over, so the
  // expected argument starts with getcwd's result.
  desktop.OpenFileDefault("sub/file.txt");
  ASSERT_TRUE(sandbox.tools.waitForCalls("xdg-open"));
  EXPECT_EQ(sandbox.tools.calls("xdg-open")[0], (Call{std::string(cwd) + "/sub/file.txt"}));

  desktop.ShowOrRestoreMainWindow("http://127.0.0.1:17890");
  // The log grows through the whole test: the second run is awaited with a count of 2 and read at
  // index 1. The address must arrive as given, without being joined to the working directory as a
  // file name is.
  ASSERT_TRUE(sandbox.tools.waitForCalls("xdg-open", 2));
  EXPECT_EQ(sandbox.tools.calls("xdg-open")[1], (Call{"http://127.0.0.1:17890"}));
}

TEST_F(LinuxDesktopTest, RevealAsksTheFileManagerToSelectTheItem) {
  std::string file = sandbox.root.file("it's a file #1.txt");
  test::writeWholeFile(file, "x");
  // The apostrophe becomes %27, the space %20 and the # %23. The list passed to gdbus puts the URI
  // in single quotes, so a bare apostrophe would end it early, and a bare # would start a
  // fragment.
  const std::string uri = "file://" + sandbox.root.path() + "/it%27s%20a%20file%20%231.txt";
  sandbox.tools.add("gdbus");
  desktop.ShowInExplorer(file);
  ASSERT_TRUE(sandbox.tools.waitForCalls("gdbus"));
  EXPECT_EQ(sandbox.tools.calls("gdbus")[0],
            (Call{"call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                  "/org/freedesktop/FileManager1", "--method",
                  "org.freedesktop.FileManager1.ShowItems", "['" + uri + "']", "''"}));
}

// Walks down the chain of fallbacks. gdbus is absent from the start, so dbus-send is asked first;
// when that fails, or is missing too, the containing folder is opened.
TEST_F(LinuxDesktopTest, RevealFallsBackToDbusSendThenToOpeningTheFolder) {
  std::string file = sandbox.root.file("a,b.txt");
  test::writeWholeFile(file, "x");
  sandbox.tools.add("xdg-open");

  sandbox.tools.add("dbus-send", "", 1);  // no file manager answers
  desktop.ShowInExplorer(file);
  ASSERT_TRUE(sandbox.tools.waitForCalls("xdg-open", 1));
  // Needs no wait of its own: the folder is opened because dbus-send failed, so its record was
  // written before xdg-open's. The comma in the name must be %2C, since dbus-send separates array
  // items with commas and would otherwise see two.
  EXPECT_EQ(sandbox.tools.calls("dbus-send")[0],
            (Call{"--session", "--print-reply", "--dest=org.freedesktop.FileManager1",
                  "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
                  "array:string:file://" + sandbox.root.path() + "/a%2Cb.txt", "string:"}));
  EXPECT_EQ(sandbox.tools.calls("xdg-open")[0], (Call{sandbox.root.path()}));

  ::unlink((sandbox.tools.bin() + "/dbus-send").c_str());  // no D-Bus client at all
  desktop.ShowInExplorer(file);
  ASSERT_TRUE(sandbox.tools.waitForCalls("xdg-open", 2));
  EXPECT_EQ(sandbox.tools.calls("xdg-open")[1], (Call{sandbox.root.path()}));
}

// The folder exists but gone.zip was never created. gdbus is installed on purpose, to show that a
// missing item skips the file manager altogether and goes straight to the folder.
TEST_F(LinuxDesktopTest, RevealOfADeletedFileOpensItsFolder) {
  std::string folder = sandbox.root.file("done");
  ASSERT_TRUE(makeFolders(folder).has_value());
  sandbox.tools.add("gdbus");
  sandbox.tools.add("xdg-open");
  desktop.ShowInExplorer(folder + "/gone.zip");
  ASSERT_TRUE(sandbox.tools.waitForCalls("xdg-open"));
  EXPECT_EQ(sandbox.tools.calls("xdg-open")[0], (Call{folder}));
  EXPECT_TRUE(sandbox.tools.calls("gdbus").empty());
}

TEST_F(LinuxDesktopTest, FolderChooserPromptsAndStartsInTheInitialFolder) {
  const std::string prompt = "Zephyn — 다운로드 저장 폴더를 선택하세요";
  // The space and quotes in the name must reach the chooser untouched inside one argument. The
  // blanks added around it in the call below must be gone.
  const std::string start = sandbox.root.file("Down \"loads\"");
  sandbox.tools.add("zenity", "", 1);  // cancelled
  auto chosen = desktop.PickFolderDialog(" " + start + " ");
  ASSERT_TRUE(chosen.has_value());
  // Cancelling is a success with an empty path, not an error, so callers have to test the string
  // as well as the result.
  EXPECT_EQ(*chosen, "");
  EXPECT_EQ(
      sandbox.tools.calls("zenity")[0],
      (Call{"--file-selection", "--directory", "--title=" + prompt, "--filename=" + start + "/"}));

  // Without an initial folder the --filename argument is left out entirely rather than passed
  // empty.
  ASSERT_TRUE(desktop.PickFolderDialog("").has_value());
  EXPECT_EQ(sandbox.tools.calls("zenity")[1],
            (Call{"--file-selection", "--directory", "--title=" + prompt}));

  ::unlink((sandbox.tools.bin() + "/zenity").c_str());
  // Neither "new" nor "new/picked" exists, so the isFolder check below shows that the chosen
  // folder is created along with its parent. The newline printed by the tool must be cut off
  // first.
  std::string picked = sandbox.root.file("new/picked");
  sandbox.tools.add("kdialog", picked + "\n");
  chosen = desktop.PickFolderDialog(start);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, picked);
  EXPECT_TRUE(isFolder(picked));
  EXPECT_EQ(sandbox.tools.calls("kdialog")[0],
            (Call{"--getexistingdirectory", start, "--title", prompt}));

  ::unlink((sandbox.tools.bin() + "/kdialog").c_str());
  // With no chooser left, the answer is the same as for a cancelled one.
  chosen = desktop.PickFolderDialog(start);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, "");
}

// The entry file itself is the setting: it is present when autostart is on and absent when off.
// The test follows it through on, off, off again, and removal from outside.
TEST_F(LinuxDesktopTest, AutostartEntryFollowsTheSetting) {
  const std::string config = sandbox.root.file("config");
  test::ScopedEnv xdg("XDG_CONFIG_HOME", config);
  // The space in this path is why the Exec value must be quoted; unquoted, it would split into the
  // program "/opt/Zephyn" and an argument.
  LinuxDesktop desk = desktopWithExecutable("/opt/Zephyn Apps/zephyn");
  const std::string entry = config + "/autostart/zephyn.desktop";
  EXPECT_EQ(desk.launchAgentPath(), entry);
  EXPECT_FALSE(desk.IsStartupAutoRunEnabled());

  ASSERT_TRUE(desk.SetStartupAutoRun(true).has_value());
  EXPECT_TRUE(desk.IsStartupAutoRunEnabled());
  EXPECT_EQ(test::readWholeFile(entry),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Zephyn\n"
            "Comment=Zephyn download engine\n"
            "Exec=\"/opt/Zephyn Apps/zephyn\" --headless\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  struct stat st {};
  ASSERT_EQ(::stat(entry.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  ASSERT_TRUE(desk.SetStartupAutoRun(false).has_value());
  EXPECT_FALSE(pathExists(entry));
  EXPECT_FALSE(desk.IsStartupAutoRunEnabled());
  ASSERT_TRUE(desk.SetStartupAutoRun(false).has_value());  // already off

  ASSERT_TRUE(desk.SetStartupAutoRun(true).has_value());
  ::unlink(entry.c_str());  // the user removed it by hand
  // The entry was deleted behind the object's back, so this holds only if the state is read from
  // disk and not remembered from the last call.
  EXPECT_FALSE(desk.IsStartupAutoRunEnabled());
}

TEST_F(LinuxDesktopTest, AutostartLivesInDotConfigWithoutXdgConfigHome) {
  LinuxDesktop desk = desktopWithExecutable("/usr/bin/zephyn");
  ASSERT_TRUE(desk.SetStartupAutoRun(true).has_value());
  EXPECT_TRUE(pathExists(sandbox.home + "/.config/autostart/zephyn.desktop"));

  // With no known executable, switching off still works because it needs nothing but the entry's
  // path. Switching on must fail, as there is no program to put in Exec.
  LinuxDesktop lost = desktopWithExecutable(std::nullopt);
  ASSERT_TRUE(lost.SetStartupAutoRun(false).has_value());
  EXPECT_FALSE(lost.SetStartupAutoRun(true).has_value());
  EXPECT_FALSE(lost.IsStartupAutoRunEnabled());
}

TEST_F(LinuxDesktopTest, SchemeRegistrationWritesAHandlerEntryAndMakesItTheDefault) {
  const std::string data = sandbox.root.file("data");
  test::ScopedEnv xdg("XDG_DATA_HOME", data);
  sandbox.tools.add("xdg-mime");
  // The $ needs two rounds of escaping in the entry. Quoting inside Exec makes it \$, then the
  // rules for string values double the backslash, giving \\$ in the file and four backslashes in
  // the C++ literal below. %u stays outside the quotes so that the launcher replaces it with the
  // address.
  LinuxDesktop desk = desktopWithExecutable("/opt/zephyn$1/engine");
  ASSERT_TRUE(desk.RegisterBrowserProtocol().has_value());
  const std::string entry = data + "/applications/zephyn-url-handler.desktop";
  EXPECT_EQ(desk.schemeHandlerPath(), entry);
  EXPECT_EQ(test::readWholeFile(entry),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Zephyn\n"
            "Comment=Hands zephyn:// and korvanix:// addresses to the Zephyn engine\n"
            "Exec=\"/opt/zephyn\\\\$1/engine\" %u\n"
            "MimeType=x-scheme-handler/zephyn;x-scheme-handler/korvanix;\n"
            "NoDisplay=true\n"
            "Terminal=false\n");
  // One run for each scheme, in this order. They are read without waiting, so registration must
  // have let xdg-mime finish before it returns.
  EXPECT_EQ(sandbox.tools.calls("xdg-mime"),
            (Calls{{"default", "zephyn-url-handler.desktop", "x-scheme-handler/zephyn"},
                   {"default", "zephyn-url-handler.desktop", "x-scheme-handler/korvanix"}}));
}

TEST_F(LinuxDesktopTest, SchemeRegistrationReportsOnlyAnUnwritableEntry) {
  LinuxDesktop desk = desktopWithExecutable("/usr/bin/zephyn");
  ASSERT_TRUE(desk.RegisterBrowserProtocol().has_value());  // no xdg-mime: still registered
  EXPECT_TRUE(pathExists(sandbox.home + "/.local/share/applications/zephyn-url-handler.desktop"));

  // Points the data folder at a regular file. No folder can be made beneath it, so writing the
  // entry has to fail.
  test::ScopedEnv xdg("XDG_DATA_HOME", sandbox.root.file("file-not-folder"));
  test::writeWholeFile(sandbox.root.file("file-not-folder"), "");
  EXPECT_FALSE(desk.RegisterBrowserProtocol().has_value());
  // Succeeds although the data folder is still blocked: without an executable there is nothing to
  // register, and that does not count as an error.
  EXPECT_TRUE(desktopWithExecutable(std::nullopt).RegisterBrowserProtocol().has_value());
}

// The order of preference belongs to LinuxDesktop and not to the order of installation:
// brave-browser is added first here, yet chromium must be the one started.
TEST_F(LinuxDesktopTest, AppWindowStartsTheFirstChromiumFamilyBrowserOnPath) {
  const std::string runtime = sandbox.root.file("run");
  ASSERT_TRUE(makeFolders(runtime).has_value());
  test::ScopedEnv xdg("XDG_RUNTIME_DIR", runtime);
  sandbox.tools.add("brave-browser");
  sandbox.tools.add("chromium");
  sandbox.tools.add("microsoft-edge");
  ASSERT_TRUE(desktop.LaunchDesktopAppWindow("http://127.0.0.1:17890").has_value());
  ASSERT_TRUE(sandbox.tools.waitForCalls("chromium"));
  EXPECT_EQ(sandbox.tools.calls("chromium")[0],
            (Call{"--app=http://127.0.0.1:17890", "--window-size=1360,860",
                  "--user-data-dir=" + runtime + "/Zephyn_AppProfile",
                  "--disable-features=Translate", "--no-first-run", "--no-default-browser-check"}));
  EXPECT_TRUE(isFolder(runtime + "/Zephyn_AppProfile"));
  EXPECT_TRUE(sandbox.tools.calls("microsoft-edge").empty());
  EXPECT_TRUE(sandbox.tools.calls("brave-browser").empty());
}

// Without a runtime folder the browser profile goes under the sandbox's temporary folder. Index 2
// is the --user-data-dir argument, after --app and --window-size.
TEST_F(LinuxDesktopTest, AppWindowProfileFallsBackToTheTemporaryFolder) {
  sandbox.tools.add("google-chrome-stable");
  ASSERT_TRUE(desktop.LaunchDesktopAppWindow("http://127.0.0.1:1").has_value());
  ASSERT_TRUE(sandbox.tools.waitForCalls("google-chrome-stable"));
  EXPECT_EQ(sandbox.tools.calls("google-chrome-stable")[0][2],
            "--user-data-dir=" + sandbox.tmp + "/Zephyn_AppProfile");
}

TEST_F(LinuxDesktopTest, AddDownloadWindowCarriesTheEncodedAddress) {
  sandbox.tools.add("xdg-open");  // no browser: the default browser opens it
  const std::string address = "https://h.example/a b?x=1&y=2";
  ASSERT_TRUE(
      desktop.ShowAddDownloadDialog(17890, "\t" + address + " ", "", "", "", "").has_value());
  ASSERT_TRUE(sandbox.tools.waitForCalls("xdg-open"));
  std::string url = sandbox.tools.calls("xdg-open")[0].at(0);
  const std::string root = "http://127.0.0.1:17890/?url=";
  ASSERT_TRUE(url.starts_with(root));
  // The address travels as one query value, so its own ? and & are encoded; a bare & would turn
  // "y=2" into a separate parameter of the page. A space becomes +, which queryUnescape must turn
  // back. The outer tab and space are trimmed before encoding.
  EXPECT_EQ(url.substr(root.size()), "https%3A%2F%2Fh.example%2Fa+b%3Fx%3D1%26y%3D2");
  EXPECT_EQ(queryUnescape(url.substr(root.size())), address);

  // An empty address opens the plain page, with no "?url=" left dangling.
  ASSERT_TRUE(desktop.ShowAddDownloadDialog(17890, "", "", "", "", "").has_value());
  ASSERT_TRUE(sandbox.tools.waitForCalls("xdg-open", 2));
  EXPECT_EQ(sandbox.tools.calls("xdg-open")[1], (Call{"http://127.0.0.1:17890"}));
}

// No tool is installed at all. Opening and revealing return nothing, so for them the test is that
// the calls come back; the app window has a result and must report failure.
TEST_F(LinuxDesktopTest, EveryOperationSurvivesAnEmptyDesktop) {
  EXPECT_EQ(desktop.ReadClipboardText(), "");
  desktop.OpenFileDefault("/tmp");
  desktop.ShowInExplorer("/tmp");
  desktop.ShowOrRestoreMainWindow("http://127.0.0.1:1");
  EXPECT_FALSE(desktop.LaunchDesktopAppWindow("http://127.0.0.1:1").has_value());
  EXPECT_FALSE(desktop.IsBrowserProtocolRegistered());
  EXPECT_TRUE(desktop.StyleMainWindowGlass());
}

TEST_F(LinuxDesktopTest, AWindowCountsAsOpenOnlyWhenABrowserOrTheOpenerStarted) {
  struct Tool {
    std::string name;
    int status;  // -1: keeps running, as a browser window does
  };
  // `tried` names the tools that must have run exactly once; any other installed tool must not
  // have run. The order of the runs is not compared.
  struct Case {
    const char* name;
    std::vector<Tool> installed;
    bool opened;
    std::vector<std::string> tried;
  };
  const Case cases[] = {
      {"nothing installed", {}, false, {}},
      {"the opener fails", {{"xdg-open", 3}}, false, {"xdg-open"}},
      {"the opener works", {{"xdg-open", 0}}, true, {"xdg-open"}},
      {"a browser without a display",
       {{"chromium", 1}, {"xdg-open", 0}},
       true,
       {"chromium", "xdg-open"}},
      {"every browser fails",
       {{"google-chrome", 1}, {"brave", 1}, {"xdg-open", 4}},
       false,
       {"google-chrome", "brave", "xdg-open"}},
      {"the first failing browser hands on to the next",
       {{"google-chrome", 1}, {"chromium", 0}, {"xdg-open", 0}},
       true,
       {"google-chrome", "chromium"}},
      {"a browser that stays open", {{"chromium", -1}, {"xdg-open", 0}}, true, {"chromium"}},
  };
  test::TempDir scratch;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeTools tools;
    // A file of its own for each case, so that AdvanceOnStart, which counts lines from zero, does
    // not take a start from an earlier case for a new one.
    const std::string pids = scratch.file(std::string("pids-") + c.name);
    for (const Tool& t : c.installed) {
      // exec replaces the shell without changing its process id, so the id written by $$ is that
      // of the sleep. /bin/sleep is spelled out because PATH holds nothing but the fake tools.
      tools.addScript(t.name, t.status < 0 ? "echo $$ >> '" + pids + "'\nexec /bin/sleep 30\n"
                                           : "exit " + std::to_string(t.status) + "\n");
    }
    // A watch ends only when a browser that stays has started, whatever the machine's speed.
    DesktopOptions options;
    auto clock = std::make_shared<test::ManualClock>();
    options.clock = clock;
    // Declared after the clock it refers to, so its thread is joined before this scope lets go of
    // the clock. Time stands still for tools that exit, and one recorded start moves it by the
    // whole watch.
    test::AdvanceOnStart staying(*clock, pids, options.startWatch);
    LinuxDesktop desk(options);
    Status opened = desk.ShowAddDownloadDialog(17890, "https://h.example/a.zip", "", "", "", "");
    EXPECT_EQ(opened.has_value(), c.opened) << (opened ? "" : opened.error().message());
    // No wait is needed: a script logs its arguments before it exits or writes its id, and one of
    // these is what ends the watch. In "every browser fails", google-chrome, brave and xdg-open
    // exit with 1, 1 and 4, each after one run, and no window is reported.
    for (const Tool& t : c.installed) {
      const bool tried = std::find(c.tried.begin(), c.tried.end(), t.name) != c.tried.end();
      EXPECT_EQ(tools.calls(t.name).size(), tried ? 1u : 0u) << t.name;
    }
    // A browser that stays is left running by design, so the test has to end it. Scripts that exit
    // write no id, and for them the file yields no lines.
    for (const std::string& line : splitLines(test::readWholeFile(pids))) {
      ::kill(std::stoi(line), SIGKILL);
    }
  }
}

TEST_F(LinuxDesktopTest, ToolsThatHangAreEndedWithinTheirLimits) {
  test::TempDir scratch;
  const std::string pids = scratch.file("pids");
  const std::string hang = "echo $$ >> '" + pids + "'\nexec /bin/sleep 30\n";
  // All three append to one file, so each start adds a line and moves the clock once, whichever
  // tool it was.
  for (const char* tool : {"xclip", "xdg-mime", "gdbus"}) sandbox.tools.addScript(tool, hang);
  sandbox.tools.add("xdg-open");
  DesktopOptions options;
  options.executable = [] { return std::optional<std::string>("/z"); };
  auto clock = std::make_shared<test::ManualClock>();
  options.clock = clock;
  // Each hanging tool overruns once it has started: the clock then passes both limits.
  test::AdvanceOnStart overrun(*clock, pids, options.toolTimeLimit);
  LinuxDesktop desk(options);

  EXPECT_EQ(desk.ReadClipboardText(), "");
  EXPECT_TRUE(desk.RegisterBrowserProtocol().has_value());  // its tool's failure is not reported
  EXPECT_FALSE(desk.IsBrowserProtocolRegistered());
  std::string file = sandbox.root.file("shown.txt");
  test::writeWholeFile(file, "x");
  desk.ShowInExplorer(file);  // the file manager never answers: its folder opens instead
  ASSERT_TRUE(sandbox.tools.waitForCalls("xdg-open"));
  EXPECT_EQ(sandbox.tools.calls("xdg-open")[0], (Call{sandbox.root.path()}));

  std::vector<std::string> started = splitLines(test::readWholeFile(pids));
  EXPECT_EQ(started.size(), 5u);  // xclip, xdg-mime twice, its query, gdbus
  for (const std::string& line : started) {
    pid_t pid = std::stoi(line);
    // Signal 0 delivers nothing and just tests whether the process exists. ESRCH also requires
    // that it has been reaped, because a zombie still counts as existing.
    EXPECT_TRUE(test::waitFor([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; })) << pid;
    ::kill(pid, SIGKILL);  // so that a failure leaves nothing behind
  }
}

// Registration holds only when three things agree: the desktop names our entry, that entry exists,
// and it starts this executable. The test breaks them one at a time.
TEST_F(LinuxDesktopTest, RegistrationIsTheDesktopsAnswerForOurOwnEntry) {
  const std::string data = sandbox.root.file("data");
  test::ScopedEnv xdg("XDG_DATA_HOME", data);
  const std::string answer = sandbox.root.file("handler");
  // The query prints whatever `answer` holds; setting a default records nothing.
  sandbox.tools.addScript("xdg-mime", "[ \"$1\" = query ] && exec /bin/cat '" + answer + "'\n");
  // Both desktops share the data folder and differ in their executable alone. Once `desk` has
  // registered, the same entry must read as registered for it and as foreign for `moved`.
  LinuxDesktop desk = desktopWithExecutable("/opt/zephyn/engine");
  LinuxDesktop moved = desktopWithExecutable("/usr/local/bin/zephyn");

  test::writeWholeFile(answer, "zephyn-url-handler.desktop\n");
  EXPECT_FALSE(desk.IsBrowserProtocolRegistered());  // the desktop names an entry not written
  ASSERT_TRUE(desk.RegisterBrowserProtocol().has_value());
  EXPECT_TRUE(desk.IsBrowserProtocolRegistered());
  EXPECT_EQ(sandbox.tools.calls("xdg-mime").back(),
            (Call{"query", "default", "x-scheme-handler/zephyn"}));
  EXPECT_FALSE(moved.IsBrowserProtocolRegistered());  // our entry starts another executable

  // Our entry is still on disk and still correct; changing the desktop's answer is enough to lose
  // the registration.
  test::writeWholeFile(answer, "firefox.desktop\n");
  EXPECT_FALSE(desk.IsBrowserProtocolRegistered());
  test::writeWholeFile(answer, "");
  EXPECT_FALSE(desk.IsBrowserProtocolRegistered());
  EXPECT_FALSE(desktopWithExecutable(std::nullopt).IsBrowserProtocolRegistered());
}

TEST(TrayCallbacks, TheLatestAreKeptForTheProcess) {
  LinuxDesktop desk(test::optionsOnTheSystemClock());
  TrayCallbacks first;
  first.GetLanguage = [] { return std::string("ko"); };
  desk.StartSystemTray(first);
  EXPECT_EQ(storedTrayCallbacks().GetLanguage(), "ko");

  // A desktop of the other platform writes to the same store, so its callbacks must replace the
  // ones set through `desk`.
  MacDesktop mac(test::optionsOnTheSystemClock());
  TrayCallbacks second;
  int quits = 0;
  second.OnQuit = [&quits] { ++quits; };
  second.GetLanguage = [] { return std::string("ja"); };
  mac.StartSystemTray(second);
  TrayCallbacks kept = storedTrayCallbacks();
  EXPECT_EQ(kept.GetLanguage(), "ja");
  kept.OnQuit();
  EXPECT_EQ(quits, 1);
  // OnQuit refers to the local `quits`, while the store outlives this test. Clearing it keeps a
  // later caller from reaching a variable that is gone.
  storeTrayCallbacks({});
}

}  // namespace
}  // namespace zephyn
