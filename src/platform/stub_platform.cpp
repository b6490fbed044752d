// Placeholder until the platform layer lands.
#include <cstdlib>

#include "base/files.h"
#include "platform/desktop.h"
#include "platform/hardware.h"
#include "platform/paths.h"

namespace zephyn {
namespace {
class NoDesktop : public Desktop {
 public:
  std::string ReadClipboardText() override { return {}; }
  void OpenFileDefault(const std::string&) override {}
  void ShowInExplorer(const std::string&) override {}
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

std::unique_ptr<Desktop> makeDesktop() { return std::make_unique<NoDesktop>(); }

const HardwareProfile& GetHardwareProfile() {
  static HardwareProfile p;
  return p;
}
ThreadRecommendation RecommendThreadsForFileSize(std::int64_t) { return {8, ""}; }
DiskSpaceInfo GetDiskSpace(const std::string&) { return {}; }
std::string DefaultDownloadsDir() {
  const char* home = std::getenv("HOME");
  std::string dir = joinPath(home ? home : ".", "Downloads/Zephyn");
  (void)makeFolders(dir);
  return dir;
}
Json toJson(const HardwareProfile&) { return Json::object(); }
Json toJson(const DiskSpaceInfo&) { return Json::object(); }

std::optional<std::string> homeFolder() {
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  return std::string(home);
}
std::optional<std::string> userConfigFolder() {
  auto home = homeFolder();
  if (!home) return std::nullopt;
  return joinPath(*home, ".config");
}
std::optional<std::string> executablePath() { return std::nullopt; }

}  // namespace zephyn
