#include "platform/desktop_tools.h"

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "base/files.h"
#include "base/strings.h"
#include "platform/desktop.h"
#include "platform/linux_desktop.h"
#include "platform/mac_desktop.h"
#include "platform/paths.h"

namespace zephyn {
namespace {

// Guards trayCallbacks. Reading hands back a copy, so no callback has to run while the lock is
// held.
std::mutex trayMu;
TrayCallbacks trayCallbacks;

}  // namespace

std::unique_ptr<Desktop> makeDesktop() {
  DesktopOptions options;
  options.clock = systemClock();
#ifdef __APPLE__
  return std::make_unique<MacDesktop>(std::move(options));
#else
  return std::make_unique<LinuxDesktop>(std::move(options));
#endif
}

std::optional<std::string> engineExecutable(const DesktopOptions& options) {
  return options.executable ? options.executable() : executablePath();
}

std::string addDownloadWindowUrl(int port, const std::string& address) {
  std::string base = fmt::format("http://127.0.0.1:{}", port);
  if (isBlank(address)) return base;
  return fmt::format("{}/?url={}", base, queryEscape(trim(address)));
}

// The separate profile folder keeps Chromium from passing the URL to a browser already running
// under the user's own profile.
Argv appWindowCommand(const std::string& browser, const std::string& url,
                      const std::string& profileDir) {
  return {browser,
          "--app=" + url,
          "--window-size=1360,860",
          "--user-data-dir=" + profileDir,
          "--disable-features=Translate",
          "--no-first-run",
          "--no-default-browser-check"};
}

Status startFirstWindow(const std::vector<std::string>& browsers, const std::string& url,
                        const std::string& profileDir, const Argv& opener,
                        std::chrono::milliseconds watch,
                        const std::shared_ptr<const Clock>& clock) {
  // Collects one message per failed browser, so that a total failure reads "no window opened:
  // first; second; opener's message". Nothing is reported once something starts.
  std::string reasons;
  for (const std::string& browser : browsers) {
    Status started = startAndWatch(appWindowCommand(browser, url, profileDir), watch, clock);
    if (started) return {};
    reasons += started.error().message() + "; ";
  }
  Status opened = startAndWatch(opener, watch, clock);
  if (opened) return {};
  return failure("no window opened: " + reasons + opened.error().message());
}

std::string absoluteOrSame(const std::string& path) {
  auto absolute = absolutePath(path);
  return absolute ? *absolute : path;
}

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

void storeTrayCallbacks(TrayCallbacks callbacks) {
  std::lock_guard lock(trayMu);
  trayCallbacks = std::move(callbacks);
}

TrayCallbacks storedTrayCallbacks() {
  std::lock_guard lock(trayMu);
  return trayCallbacks;
}

}  // namespace zephyn
