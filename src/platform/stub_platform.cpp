// Placeholder until the desktop implementations land.
#include "platform/desktop.h"

namespace zephyn {
namespace {
// Answers each desktop call without doing anything: the Status methods report success, the queries
// return false or empty text. A caller therefore cannot tell from a result that no window, dialog
// or registration came about.
class NoDesktop : public Desktop {
 public:
  std::string ReadClipboardText() override { return {}; }
  void OpenFileDefault(const std::string&) override {}
  void ShowInExplorer(const std::string&) override {}
  // The empty string is a successful result, not an error, so callers that need a folder must
  // check for it.
  Result<std::string> PickFolderDialog(const std::string&) override { return std::string(); }
  Status SetStartupAutoRun(bool) override { return {}; }
  bool IsStartupAutoRunEnabled() override { return false; }
  Status RegisterBrowserProtocol() override { return {}; }
  Status LaunchDesktopAppWindow(const std::string&) override { return {}; }
  void ShowOrRestoreMainWindow(const std::string&) override {}
  Status ShowAddDownloadDialog(int, const std::string&, const std::string&, const std::string&,
                               const std::string&, const std::string&) override {
    return {};
  }
  void StartSystemTray(TrayCallbacks) override {}
};
}  // namespace

std::unique_ptr<Desktop> makeDesktop() {
  return std::make_unique<NoDesktop>();
}

}  // namespace zephyn
