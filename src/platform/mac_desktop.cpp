#include "platform/mac_desktop.h"
#include "base/messages.h"

#include "base/files.h"
#include "base/strings.h"
#include "platform/paths.h"

namespace zephyn {
namespace {

// The path begins with a slash because systemRoot is put directly in front of it; an empty root
// leaves the real system path.
constexpr const char* kLsregister =
    "/System/Library/Frameworks/CoreServices.framework/Frameworks/LaunchServices.framework/"
    "Support/lsregister";

// Listed by preference, and likewise prefixed with systemRoot.
constexpr const char* kSystemBrowsers[] = {
    "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
    "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge",
    "/Applications/Brave Browser.app/Contents/MacOS/Brave Browser",
    "/Applications/Arc.app/Contents/MacOS/Arc",
    "/Applications/Chromium.app/Contents/MacOS/Chromium",
};
// These have no leading slash because they are joined to the home folder.
constexpr const char* kUserBrowsers[] = {
    "Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
    "Applications/Brave Browser.app/Contents/MacOS/Brave Browser",
    "Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge",
};

std::string folderChooserScript(const std::string& initialDir) {
  std::string dir = trim(initialDir);
  std::string script = "POSIX path of (choose folder with prompt \"";
  script += text(Msg::FolderPrompt);
  script += "\"";
  if (!dir.empty()) script += " default location POSIX file " + quoted(absoluteOrSame(dir));
  script += ")";
  return script;
}

void startIgnoringFailure(const Argv& argv, const std::shared_ptr<const Clock>& clock) {
  (void)startDetached(argv, {}, kNoTimeLimit, clock);
}

}  // namespace

// The executable is escaped because a path may contain characters such as "&" that would break the
// XML. RunAtLoad starts the engine when the job is loaded, at login for instance, and the false
// KeepAlive lets it stay stopped once it exits. The label matches the file name that
// launchAgentPath returns.
std::string launchAgentPlist(const std::string& executable) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "\t<key>Label</key>\n"
         "\t<string>com.zephyn.engine</string>\n"
         "\t<key>ProgramArguments</key>\n"
         "\t<array>\n"
         "\t\t<string>" +
         escapeMarkup(executable) +
         "</string>\n"
         "\t\t<string>--headless</string>\n"
         "\t</array>\n"
         "\t<key>RunAtLoad</key>\n"
         "\t<true/>\n"
         "\t<key>KeepAlive</key>\n"
         "\t<false/>\n"
         "</dict>\n"
         "</plist>\n";
}

MacDesktop::MacDesktop(DesktopOptions options) : options_(std::move(options)) {}

std::string MacDesktop::ReadClipboardText() {
  auto text = runAndCapture({"pbpaste"}, options_.clipboardTimeLimit, options_.clock);
  return text ? *text : std::string();
}

void MacDesktop::OpenFileDefault(const std::string& path) {
  startIgnoringFailure({"open", absoluteOrSame(path)}, options_.clock);
}

void MacDesktop::ShowInExplorer(const std::string& path) {
  std::string target = absoluteOrSame(path);
  if (!pathExists(target)) {
    OpenFileDefault(parentFolder(target));
    return;
  }
  startIgnoringFailure({"open", "-R", target}, options_.clock);
}

// A failing osascript, Cancel included, reads as "nothing chosen".
Result<std::string> MacDesktop::PickFolderDialog(const std::string& initialDir) {
  auto out = runAndCapture({"osascript", "-e", folderChooserScript(initialDir)}, kNoTimeLimit,
                           options_.clock);
  if (!out) return std::string();
  std::string chosen = trim(*out);
  if (!chosen.empty()) (void)makeFolders(chosen);
  return chosen;
}

Result<std::string> MacDesktop::launchAgentPath() const {
  auto home = homeFolder();
  if (!home) return failure("the home folder is unknown");
  return joinPath(*home, "Library/LaunchAgents/com.zephyn.engine.plist");
}

Status MacDesktop::SetStartupAutoRun(bool enabled) {
  auto path = launchAgentPath();
  if (!path) return std::unexpected(path.error());
  // launchctl finds the job through this file, so the unload has to come before the removal. Its
  // result is ignored, since the job may not be loaded at all.
  if (!enabled) {
    (void)runAndWait({"launchctl", "unload", *path}, options_.toolTimeLimit, options_.clock);
    removeFileQuietly(*path);
    return {};
  }
  auto exe = engineExecutable(options_);
  if (!exe) return failure("the engine's executable path is unknown");
  (void)makeFolders(parentFolder(*path));
  // The file must be complete before launchctl reads it, so a failed write ends here. The load
  // that follows is best effort: even if it fails, the file remains for the next login. As the
  // list sets RunAtLoad, loading also starts the job at once.
  if (auto written = writeFile(*path, launchAgentPlist(*exe), kFileMode); !written) {
    return written;
  }
  (void)runAndWait({"launchctl", "load", *path}, options_.toolTimeLimit, options_.clock);
  return {};
}

// The file's presence is the setting; launchctl is not asked whether the job is loaded.
bool MacDesktop::IsStartupAutoRunEnabled() {
  auto path = launchAgentPath();
  return path && pathExists(*path);
}

// The bundle declares the schemes; Launch Services only has to read it again.
Status MacDesktop::RegisterBrowserProtocol() {
  auto exe = engineExecutable(options_);
  if (!exe) return {};
  std::string tool = options_.systemRoot + kLsregister;
  // A system without the tool counts as success with nothing registered, as does an unknown
  // executable above.
  if (!pathExists(tool)) return {};
  (void)runAndWait({tool, "-R", "-f", *exe}, options_.toolTimeLimit, options_.clock);
  // Three steps up lead from the executable to its bundle:
  // /Applications/Zephyn.app/Contents/MacOS/zephyn passes through MacOS and Contents to
  // /Applications/Zephyn.app. An executable outside a bundle, such as /usr/local/bin/zephyn, ends
  // at /usr and fails the suffix test.
  std::string bundle = parentFolder(parentFolder(parentFolder(*exe)));
  if (bundle.ends_with(".app"))
    (void)runAndWait({tool, "-R", "-f", bundle}, options_.toolTimeLimit, options_.clock);
  return {};
}

// Every system-wide browser comes before the user's own copies, and the latter are left out when
// the home folder is unknown. Existence is not checked here; LaunchDesktopAppWindow does that.
std::vector<std::string> MacDesktop::browserCandidates() const {
  std::vector<std::string> candidates;
  for (const char* path : kSystemBrowsers) candidates.push_back(options_.systemRoot + path);
  if (auto home = homeFolder()) {
    for (const char* path : kUserBrowsers) candidates.push_back(joinPath(*home, path));
  }
  return candidates;
}

Status MacDesktop::LaunchDesktopAppWindow(const std::string& url) {
  std::string tmp = environmentValue("TMPDIR");
  // The profile lives under the temporary folder, apart from the user's normal browser data.
  std::string profile = joinPath(tmp.empty() ? "/tmp" : tmp, kAppProfileFolder);
  (void)makeFolders(profile);
  std::vector<std::string> browsers;
  for (const std::string& browser : browserCandidates()) {
    if (pathExists(browser)) browsers.push_back(browser);
  }
  // If no browser starts, "open" hands the address to the default browser, which shows it as an
  // ordinary page.
  return startFirstWindow(browsers, url, profile, {"open", url}, options_.startWatch,
                          options_.clock);
}

void MacDesktop::ShowOrRestoreMainWindow(const std::string& url) {
  startIgnoringFailure({"open", url}, options_.clock);
}

// The other hand-over details are not needed: the page reads only the address.
Status MacDesktop::ShowAddDownloadDialog(int port, const std::string& address, const std::string&,
                                         const std::string&, const std::string&,
                                         const std::string&) {
  return LaunchDesktopAppWindow(addDownloadWindowUrl(port, address));
}

// A later call replaces the callbacks stored by an earlier one, since the slot belongs to the
// process and not to this object.
void MacDesktop::StartSystemTray(TrayCallbacks callbacks) {
  storeTrayCallbacks(std::move(callbacks));
}

}  // namespace zephyn
