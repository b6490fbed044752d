#pragma once
// The Linux desktop through its common tools: wl-paste/xclip/xsel, xdg-open, the file manager's
// D-Bus interface, zenity/kdialog, XDG autostart and desktop-entry files, xdg-mime.
#include "base/desktop.h"
#include "platform/desktop_tools.h"

namespace zephyn {

class LinuxDesktop : public Desktop {
 public:
  explicit LinuxDesktop(DesktopOptions options);

  std::string ReadClipboardText() override;
  void OpenFileDefault(const std::string& path) override;
  void ShowInExplorer(const std::string& path) override;
  Result<std::string> PickFolderDialog(const std::string& initialDir) override;
  Status SetStartupAutoRun(bool enabled) override;
  bool IsStartupAutoRunEnabled() override;
  Status RegisterBrowserProtocol() override;
  bool IsBrowserProtocolRegistered() override;
  Status LaunchDesktopAppWindow(const std::string& url) override;
  void ShowOrRestoreMainWindow(const std::string& url) override;
  Status ShowAddDownloadDialog(int port, const std::string& address, const std::string& referer,
                               const std::string& cookie, const std::string& userAgent,
                               const std::string& fileName) override;
  void StartSystemTray(TrayCallbacks callbacks) override;

  // ($XDG_CONFIG_HOME or ~/.config)/autostart/zephyn.desktop
  Result<std::string> launchAgentPath() const;
  // ($XDG_DATA_HOME or ~/.local/share)/applications/zephyn-url-handler.desktop
  Result<std::string> schemeHandlerPath() const;

 private:
  DesktopOptions options_;
};

// "file://" and the path with every byte but unreserved ones and "/" percent-encoded.
std::string fileUri(std::string_view absolutePath);

}  // namespace zephyn
