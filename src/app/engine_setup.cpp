#include "app/engine_setup.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "engine/hardware_profile.h"
#include "platform/hardware.h"
#include "platform/paths.h"

namespace zephyn {
namespace {

std::string currentWorkingFolder() {
  // The error_code overload does not throw when the working folder has been deleted; the result is
  // then an empty string.
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

}  // namespace

ExtensionDirInputs connectorFolderInputs() {
  ExtensionDirInputs inputs;
  inputs.programPath = executablePath();
  inputs.workingFolder = currentWorkingFolder();
  if (const char* local = std::getenv("LOCALAPPDATA")) inputs.localAppData = local;
  return inputs;
}

ManagerOptions managerOptionsFor(Desktop& desktop, const std::string& configDir,
                                 const std::string& downloadsDir, int enginePort) {
  ManagerOptions options;
  options.desktop = &desktop;
  options.clock = systemClock();
  options.configDir = configDir;
  options.downloadsDir = downloadsDir;
  options.hardware = profileFromFacts(detectHardwareFacts());
  options.diskSpace = GetDiskSpace;
  options.client = NewOptimizedHTTPClient(enginePort);
  options.connectorFolders = connectorFolderInputs();
  options.connectorFolders->enginePort = enginePort;
  return options;
}

}  // namespace zephyn
