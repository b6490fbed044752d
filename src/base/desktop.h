#pragma once
// Everything the engine does on the user's desktop goes through this interface. The platform
// layer implements it once per desktop (LinuxDesktop, MacDesktop, both always compiled); the
// engine and the server call it; the app hands the one for this desktop in; tests use fakes.
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace zephyn {

struct TrayCallbacks {
  std::function<void()> OnOpenMainWindow;
  std::function<void()> OnNewDownload;
  std::function<void()> OnOpenSaveFolder;
  std::function<void()> OnResumeAll;
  std::function<void()> OnPauseAll;
  std::function<void()> OnQuit;
  std::function<std::string()> GetLanguage;
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  // The clipboard's plain text; empty when there is none or it cannot be read.
  virtual std::string ReadClipboardText() = 0;
  // Opens a file in its default application or a folder in the file manager; never waits.
  virtual void OpenFileDefault(const std::string& path) = 0;
  // Shows the item selected in the file manager, or opens its folder when it is gone.
  virtual void ShowInExplorer(const std::string& path) = 0;
  // Blocks while the chooser is shown; an empty folder means cancelled.
  virtual Result<std::string> PickFolderDialog(const std::string& initialDir) = 0;
  virtual Status SetStartupAutoRun(bool enabled) = 0;
  virtual bool IsStartupAutoRunEnabled() = 0;
  virtual Status RegisterBrowserProtocol() = 0;
  // Whether the system hands the custom schemes to this engine; where the schemes are declared
  // by the application bundle itself, they always are.
  virtual bool IsBrowserProtocolRegistered() { return true; }
  // Opens the interface in a chromeless browser window, else in the default browser. Fails when
  // neither could be started or each ended with an error at once: then no window opened.
  virtual Status LaunchDesktopAppWindow(const std::string& url) = 0;
  virtual void ShowOrRestoreMainWindow(const std::string& url) = 0;
  // Opens the add-download window at "/?url=" on the engine's port; fails as
  // LaunchDesktopAppWindow does.
  virtual Status ShowAddDownloadDialog(int port, const std::string& address,
                                       const std::string& referer, const std::string& cookie,
                                       const std::string& userAgent,
                                       const std::string& fileName) = 0;
  virtual bool StyleMainWindowGlass() { return true; }
  virtual void StartSystemTray(TrayCallbacks callbacks) = 0;
};

}  // namespace zephyn
