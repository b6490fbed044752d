#pragma once
// The macOS desktop: every operation starts one of the system's command-line tools.
#include "base/desktop.h"
#include "platform/desktop_tools.h"

namespace zephyn {

class MacDesktop : public Desktop {
 public:
  explicit MacDesktop(DesktopOptions options);

  std::string ReadClipboardText() override;
  void OpenFileDefault(const std::string& path) override;
  void ShowInExplorer(const std::string& path) override;
  // An empty string means that nothing was chosen; it is not reported as an error.
  Result<std::string> PickFolderDialog(const std::string& initialDir) override;
  Status SetStartupAutoRun(bool enabled) override;
  bool IsStartupAutoRunEnabled() override;
  Status RegisterBrowserProtocol() override;
  Status LaunchDesktopAppWindow(const std::string& url) override;
  void ShowOrRestoreMainWindow(const std::string& url) override;
  Status ShowAddDownloadDialog(int port, const std::string& address, const std::string& referer,
                               const std::string& cookie, const std::string& userAgent,
                               const std::string& fileName) override;
  void StartSystemTray(TrayCallbacks callbacks) override;

  // ~/Library/LaunchAgents/com.zephyn.engine.plist
  Result<std::string> launchAgentPath() const;

 private:
  // Gives paths in order of preference, whether or not they exist.
  std::vector<std::string> browserCandidates() const;

  DesktopOptions options_;
};

// The login item's property list for the given engine executable.
std::string launchAgentPlist(const std::string& executable);

}  // namespace zephyn
