/*
 * Stands in for the real desktop: requests become lines of text in a shared list, and the answers
 * are those a test set beforehand. One mutex guards the list and the strings, while flags and the
 * read counter are atomics, so the engine's threads and the test can use it at once.
 */
#include "support/fake_desktop.h"

namespace zephyn::test {

std::vector<std::string> FakeDesktop::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> FakeDesktop::callsTo(std::string_view prefix) const {
  std::vector<std::string> matching;
  // calls() returns a copy, so moving strings out of it leaves the record intact, and the lock is
  // not held during the search.
  for (std::string& call : calls()) {
    if (call.starts_with(prefix)) matching.push_back(std::move(call));
  }
  return matching;
}

void FakeDesktop::setPickedFolder(std::string folder) {
  std::lock_guard lock(mu_);
  pickedFolder_ = std::move(folder);
}

void FakeDesktop::setClipboard(std::string text) {
  std::lock_guard lock(mu_);
  clipboard_ = std::move(text);
}

std::string FakeDesktop::ReadClipboardText() {
  // Reads are only counted, not recorded as calls.
  ++clipboardReads_;
  std::lock_guard lock(mu_);
  return clipboard_;
}

void FakeDesktop::record(std::string call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
}

void FakeDesktop::OpenFileDefault(const std::string& path) {
  record("open " + path);
}
void FakeDesktop::ShowInExplorer(const std::string& path) {
  record("reveal " + path);
}

Result<std::string> FakeDesktop::PickFolderDialog(const std::string& initialDir) {
  // record() takes the same non-recursive mutex, so it must finish before the lock below.
  record("pick " + initialDir);
  std::lock_guard lock(mu_);
  return pickedFolder_;
}

Status FakeDesktop::SetStartupAutoRun(bool enabled) {
  record(enabled ? "autorun on" : "autorun off");
  autoRun_ = enabled;
  return {};
}

Status FakeDesktop::RegisterBrowserProtocol() {
  record("register");
  // The call is recorded before the failure, so a test can see failed attempts too.
  if (failRegistration_) return failure("lsregister failed");
  return {};
}

Status FakeDesktop::LaunchDesktopAppWindow(const std::string& url) {
  record("app-window " + url);
  if (failWindows_) return failure("no browser");
  return {};
}

void FakeDesktop::ShowOrRestoreMainWindow(const std::string& url) {
  record("main-window " + url);
}

Status FakeDesktop::ShowAddDownloadDialog(int port, const std::string& address,
                                          const std::string& referer, const std::string& cookie,
                                          const std::string& userAgent,
                                          const std::string& fileName) {
  // Empty fields keep their separators: port 4242 with only address u gives "window 4242 u||||".
  record("window " + std::to_string(port) + " " + address + "|" + referer + "|" + cookie + "|" +
         userAgent + "|" + fileName);
  if (failWindows_) return failure("no browser");
  return {};
}

}  // namespace zephyn::test
