#pragma once
// What the Linux and macOS desktops share: where they look, the add-download address, the
// application-window arguments and the tray slot.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/desktop.h"
#include "base/messages.h"
#include "platform/process.h"

namespace zephyn {

struct DesktopOptions {
  // Put before the fixed system paths a desktop checks (application bundles, system tools), so
  // that tests can lay out a fake system.
  std::string systemRoot;
  // The running engine executable; unset means executablePath().
  std::function<std::optional<std::string>()> executable;
  // How long tools may run, and how long a started window is watched; tests shorten them.
  std::chrono::milliseconds clipboardTimeLimit = kClipboardTimeLimit;
  std::chrono::milliseconds toolTimeLimit = kToolTimeLimit;
  std::chrono::milliseconds startWatch = kStartWatch;
  std::shared_ptr<const Clock> clock;
};

inline constexpr const char* kAppProfileFolder = "Zephyn_AppProfile";

std::optional<std::string> engineExecutable(const DesktopOptions& options);

// "http://127.0.0.1:<port>", with "/?url=<address>" when the trimmed address is not empty.
std::string addDownloadWindowUrl(int port, const std::string& address);
// A Chromium-family browser in application mode: no tabs or address bar, its own profile.
Argv appWindowCommand(const std::string& browser, const std::string& url,
                      const std::string& profileDir);
// The first of `browsers` that starts (watched as startAndWatch does) with the application-
// window arguments, else `opener`; the failure says why none started.
Status startFirstWindow(const std::vector<std::string>& browsers, const std::string& url,
                        const std::string& profileDir, const Argv& opener,
                        std::chrono::milliseconds watch, const std::shared_ptr<const Clock>& clock);
// The absolute form of `path`, or `path` itself when the working folder is unknown.
std::string absoluteOrSame(const std::string& path);
// The value of an environment variable; empty when unset.
std::string environmentValue(const char* name);

void storeTrayCallbacks(TrayCallbacks callbacks);

}  // namespace zephyn
