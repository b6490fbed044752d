#include "platform/linux_desktop.h"
#include "base/messages.h"

#include <cctype>

#include <fmt/format.h>

#include "base/files.h"
#include "base/strings.h"
#include "platform/desktop_entry.h"
#include "platform/paths.h"

namespace zephyn {
namespace {

// This name is used three times and must agree: as the file written, as the handler given to
// xdg-mime, and as the answer expected back from it.
constexpr const char* kSchemeHandlerFile = "zephyn-url-handler.desktop";
constexpr const char* kSchemes[] = {"zephyn", "korvanix"};
// Both schemes are registered together, but only this one is asked about when checking the
// registration.
constexpr const char* kQueriedScheme = "x-scheme-handler/zephyn";
// The order is the order of preference, since the first browser that starts wins.
constexpr const char* kBrowsers[] = {
    "google-chrome",  "google-chrome-stable",  "chromium",      "chromium-browser",
    "microsoft-edge", "microsoft-edge-stable", "brave-browser", "brave",
};

void openWithDefaultApp(const std::string& target, const std::shared_ptr<const Clock>& clock) {
  (void)startDetached({"xdg-open", target}, {}, kNoTimeLimit, clock);
}

// The file manager's ShowItems call, or nothing when no D-Bus client is installed.
std::optional<Argv> showItemsCall(const std::string& uri) {
  const std::string dest = "org.freedesktop.FileManager1";
  const std::string object = "/org/freedesktop/FileManager1";
  const std::string method = "org.freedesktop.FileManager1.ShowItems";
  // The URI is percent-encoded, so it holds no quote that could end the GVariant string.
  if (findOnPath("gdbus")) {
    return Argv{"gdbus", "call",     "--session", "--dest",          dest, "--object-path",
                object,  "--method", method,      "['" + uri + "']", "''"};
  }
  if (findOnPath("dbus-send")) {
    return Argv{"dbus-send", "--session", "--print-reply",       "--dest=" + dest,
                object,      method,      "array:string:" + uri, "string:"};
  }
  return std::nullopt;
}

std::optional<Argv> folderChooserCommand(const std::string& initialDir) {
  std::string start = trim(initialDir);
  if (!start.empty()) start = absoluteOrSame(start);
  if (findOnPath("zenity")) {
    Argv argv{"zenity", "--file-selection", "--directory",
              std::string("--title=") + std::string(text(Msg::FolderPrompt))};
    if (!start.empty())
      argv.push_back("--filename=" + (start.ends_with('/') ? start : start + "/"));
    return argv;
  }
  if (findOnPath("kdialog")) {
    if (start.empty()) start = homeFolder().value_or("/");
    return Argv{"kdialog", "--getexistingdirectory", start, "--title",
                std::string(text(Msg::FolderPrompt))};
  }
  return std::nullopt;
}

std::string appProfileFolder() {
  std::string base = environmentValue("XDG_RUNTIME_DIR");
  // An XDG_RUNTIME_DIR that is unset or relative is passed over. TMPDIR is tried next, then /tmp.
  if (base.empty() || base.front() != '/') base = environmentValue("TMPDIR");
  if (base.empty()) base = "/tmp";
  return joinPath(base, kAppProfileFolder);
}

}  // namespace

std::string fileUri(std::string_view absolutePath) {
  std::string out = "file://";
  // Bytes are read as unsigned because isalnum must not be given a negative value. A multi-byte
  // character is escaped byte by byte, so "é" in UTF-8 becomes %C3%A9.
  for (unsigned char c : absolutePath) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

LinuxDesktop::LinuxDesktop(DesktopOptions options) : options_(std::move(options)) {}

// Asking for a text type makes an image (or nothing) on the clipboard a failure, read as empty.
std::string LinuxDesktop::ReadClipboardText() {
  Argv argv;
  // wl-paste is useful only inside a Wayland session, so having it installed is not enough. The
  // X11 tools are tried otherwise.
  if (!environmentValue("WAYLAND_DISPLAY").empty() && findOnPath("wl-paste")) {
    argv = {"wl-paste", "--no-newline", "--type", "text"};
  } else if (findOnPath("xclip")) {
    argv = {"xclip", "-selection", "clipboard", "-o"};
  } else if (findOnPath("xsel")) {
    argv = {"xsel", "--clipboard", "--output"};
  } else {
    return {};
  }
  auto text = runAndCapture(argv, options_.clipboardTimeLimit, options_.clock);
  return text ? *text : std::string();
}

void LinuxDesktop::OpenFileDefault(const std::string& path) {
  openWithDefaultApp(absoluteOrSame(path), options_.clock);
}

// Where the file manager cannot select the item, its folder opens instead.
void LinuxDesktop::ShowInExplorer(const std::string& path) {
  std::string target = absoluteOrSame(path);
  std::string folder = parentFolder(target);
  if (!pathExists(target)) {
    openWithDefaultApp(folder, options_.clock);
    return;
  }
  std::optional<Argv> call = showItemsCall(fileUri(target));
  if (!call) {
    openWithDefaultApp(folder, options_.clock);
    return;
  }
  auto openFolderOnFailure = [folder, clock = options_.clock](bool shown) {
    if (!shown) openWithDefaultApp(folder, clock);
  };
  if (!startDetached(*call, openFolderOnFailure, options_.toolTimeLimit, options_.clock)) {
    openWithDefaultApp(folder, options_.clock);
  }
}

// No chooser, a failing one and Cancel all read as "nothing chosen".
Result<std::string> LinuxDesktop::PickFolderDialog(const std::string& initialDir) {
  std::optional<Argv> chooser = folderChooserCommand(initialDir);
  if (!chooser) return std::string();
  auto out = runAndCapture(*chooser, kNoTimeLimit, options_.clock);
  if (!out) return std::string();
  std::string chosen = trim(*out);
  if (!chosen.empty()) (void)makeFolders(chosen);
  return chosen;
}

Result<std::string> LinuxDesktop::launchAgentPath() const {
  auto config = linuxConfigFolder(homeFolder());
  if (!config) return failure("the home folder is unknown");
  return joinPath(*config, "autostart/zephyn.desktop");
}

Result<std::string> LinuxDesktop::schemeHandlerPath() const {
  auto data = xdgBaseFolder("XDG_DATA_HOME", ".local/share", homeFolder());
  if (!data) return failure("the home folder is unknown");
  return joinPath(joinPath(*data, "applications"), kSchemeHandlerFile);
}

// The entry's presence is the whole setting, so disabling just removes the file. That happens
// before the executable is looked up, so it works even when that path is unknown.
Status LinuxDesktop::SetStartupAutoRun(bool enabled) {
  auto path = launchAgentPath();
  if (!path) return std::unexpected(path.error());
  if (!enabled) {
    removeFileQuietly(*path);
    return {};
  }
  auto exe = engineExecutable(options_);
  if (!exe) return failure("the engine's executable path is unknown");
  (void)makeFolders(parentFolder(*path));
  return writeFile(*path, autostartEntry(*exe), kFileMode);
}

// Only the file's presence counts here; its contents are not compared with the current executable,
// unlike in IsBrowserProtocolRegistered.
bool LinuxDesktop::IsStartupAutoRunEnabled() {
  auto path = launchAgentPath();
  return path && pathExists(*path);
}

Status LinuxDesktop::RegisterBrowserProtocol() {
  auto exe = engineExecutable(options_);
  // With no executable path there is nothing to register, and this counts as success;
  // SetStartupAutoRun returns a failure in the same case.
  if (!exe) return {};
  auto path = schemeHandlerPath();
  if (!path) return std::unexpected(path.error());
  (void)makeFolders(parentFolder(*path));
  if (auto written = writeFile(*path, schemeHandlerEntry(*exe), kFileMode); !written) {
    return written;
  }
  // The entry is written first because xdg-mime refers to it by file name. The tool's results are
  // dropped, so success means that the entry was written, not that the desktop adopted it.
  for (const char* scheme : kSchemes) {
    (void)runAndWait(
        {"xdg-mime", "default", kSchemeHandlerFile, std::string("x-scheme-handler/") + scheme},
        options_.toolTimeLimit, options_.clock);
  }
  return {};
}

// The desktop's answer for the scheme, and an entry of ours behind it that starts this very
// executable: one written for an executable since moved does not count.
bool LinuxDesktop::IsBrowserProtocolRegistered() {
  auto exe = engineExecutable(options_);
  auto path = schemeHandlerPath();
  if (!exe || !path) return false;
  auto handler = runAndCapture({"xdg-mime", "query", "default", kQueriedScheme},
                               options_.toolTimeLimit, options_.clock);
  // The tool ends its answer with a newline, which has to go before the names can match.
  if (!handler || trim(*handler) != kSchemeHandlerFile) return false;
  auto entry = readFile(*path);
  // The whole text is compared, so an entry that differs in any other way also counts as
  // unregistered.
  return entry && *entry == schemeHandlerEntry(*exe);
}

Status LinuxDesktop::LaunchDesktopAppWindow(const std::string& url) {
  std::string profile = appProfileFolder();
  (void)makeFolders(profile);
  std::vector<std::string> browsers;
  // Browsers that are not installed are left out here, so a failure message names only those that
  // were really tried. With none found, xdg-open is used directly.
  for (const char* name : kBrowsers) {
    if (std::optional<std::string> browser = findOnPath(name)) browsers.push_back(*browser);
  }
  return startFirstWindow(browsers, url, profile, {"xdg-open", url}, options_.startWatch,
                          options_.clock);
}

void LinuxDesktop::ShowOrRestoreMainWindow(const std::string& url) {
  openWithDefaultApp(url, options_.clock);
}

// The other hand-over details are not needed: the page reads only the address.
Status LinuxDesktop::ShowAddDownloadDialog(int port, const std::string& address, const std::string&,
                                           const std::string&, const std::string&,
                                           const std::string&) {
  return LaunchDesktopAppWindow(addDownloadWindowUrl(port, address));
}

// The slot is shared by the process, so a later call replaces the callbacks of an earlier one.
void LinuxDesktop::StartSystemTray(TrayCallbacks callbacks) {
  storeTrayCallbacks(std::move(callbacks));
}

}  // namespace zephyn
