/*
 * Replaces the real desktop in tests: actions append a line of text to a call list, and questions
 * are answered from public fields that a test sets. One mutex guards both, so the engine's threads
 * and the test can share the object. Reading the clipboard, asking about autorun and starting the
 * tray leave no line in the list.
 */
#pragma once
// A Desktop that records what the engine asks of it and answers from settable fields.
#include <mutex>
#include <string>
#include <vector>

#include "base/desktop.h"

namespace zephyn::test {

class FakeDesktop : public Desktop {
 public:
  std::string ReadClipboardText() override {
    std::lock_guard lock(mu);
    return clipboard;
  }
  void OpenFileDefault(const std::string& path) override { record("open " + path); }
  void ShowInExplorer(const std::string& path) override { record("reveal " + path); }
  Result<std::string> PickFolderDialog(const std::string& initialDir) override {
    // record() takes the mutex itself, so it must run before the lock below; the mutex is not
    // recursive and would deadlock.
    record("pick " + initialDir);
    std::lock_guard lock(mu);
    return pickedFolder;
  }
  Status SetStartupAutoRun(bool enabled) override {
    record(enabled ? "autorun on" : "autorun off");
    std::lock_guard lock(mu);
    autoRun = enabled;
    return {};
  }
  bool IsStartupAutoRunEnabled() override {
    std::lock_guard lock(mu);
    return autoRun;
  }
  Status RegisterBrowserProtocol() override {
    record("register-protocol");
    return {};
  }
  Status LaunchDesktopAppWindow(const std::string& url) override {
    record("window " + url);
    return {};
  }
  void ShowOrRestoreMainWindow(const std::string& url) override { record("show " + url); }
  Status ShowAddDownloadDialog(int port, const std::string& address, const std::string&,
                               const std::string&, const std::string&,
                               const std::string&) override {
    // Only the port and address are logged, and the call is logged even when failWindows makes it
    // fail.
    record("add-dialog " + std::to_string(port) + " " + address);
    std::lock_guard lock(mu);
    if (failWindows) return failure("no window");
    return {};
  }
  void StartSystemTray(TrayCallbacks callbacks) override {
    std::lock_guard lock(mu);
    // No tray is started; the callbacks are kept so that a test can invoke them.
    tray = std::move(callbacks);
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(mu);
    return calls_;
  }
  void setClipboard(std::string text) {
    std::lock_guard lock(mu);
    clipboard = std::move(text);
  }

  // Guards the fields below and calls_; hold it when touching a field directly while the engine
  // runs.
  std::mutex mu;
  std::string clipboard;
  std::string pickedFolder;
  bool autoRun = false;
  bool failWindows = false;
  TrayCallbacks tray;

 private:
  void record(std::string call) {
    std::lock_guard lock(mu);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> calls_;
};

}  // namespace zephyn::test
