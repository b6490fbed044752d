#pragma once
// A Desktop that records what the engine asks of it and answers what the test set.
#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/desktop.h"

namespace zephyn::test {

// Records every call as one line ("open /x", "window 4242 url|referer|cookie|agent|name").
class FakeDesktop : public Desktop {
 public:
  std::vector<std::string> calls() const;
  // The recorded calls that begin with `prefix`.
  std::vector<std::string> callsTo(std::string_view prefix) const;

  void failWindows(bool on) { failWindows_ = on; }
  void failRegistration(bool on) { failRegistration_ = on; }
  void setPickedFolder(std::string folder);

  void setClipboard(std::string text);
  int clipboardReads() const { return clipboardReads_; }
  // Whether the start-at-login entry exists, as the desktop would tell.
  void setAutoRun(bool on) { autoRun_ = on; }

  std::string ReadClipboardText() override;
  void OpenFileDefault(const std::string& path) override;
  void ShowInExplorer(const std::string& path) override;
  Result<std::string> PickFolderDialog(const std::string& initialDir) override;
  Status SetStartupAutoRun(bool enabled) override;
  bool IsStartupAutoRunEnabled() override { return autoRun_; }
  Status RegisterBrowserProtocol() override;
  Status LaunchDesktopAppWindow(const std::string& url) override;
  void ShowOrRestoreMainWindow(const std::string& url) override;
  Status ShowAddDownloadDialog(int port, const std::string& address, const std::string& referer,
                               const std::string& cookie, const std::string& userAgent,
                               const std::string& fileName) override;
  void StartSystemTray(TrayCallbacks) override {}

 private:
  void record(std::string call);

  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::string pickedFolder_;
  std::string clipboard_;
  std::atomic<int> clipboardReads_{0};
  std::atomic<bool> failWindows_{false};
  std::atomic<bool> failRegistration_{false};
  std::atomic<bool> autoRun_{false};
};

}  // namespace zephyn::test
