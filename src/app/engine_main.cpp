#include "app/engine_main.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "app/command_line.h"
#include "app/single_instance.h"
#include "base/files.h"
#include "engine/manager.h"
#include "platform/desktop.h"
#include "server/server.h"

namespace zephyn {
namespace {

// Interrupt and terminate are taken by sigwait in the main thread only; every thread started
// later inherits the blocked mask.
sigset_t blockShutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

TrayCallbacks trayCallbacks(Manager& manager, Desktop& desktop, const std::string& baseUrl,
                            int port) {
  TrayCallbacks cb;
  cb.OnOpenMainWindow = [&desktop, baseUrl] { desktop.ShowOrRestoreMainWindow(baseUrl); };
  cb.OnNewDownload = [&desktop, port] { (void)desktop.ShowAddDownloadDialog(port, "", "", "", "", ""); };
  cb.OnOpenSaveFolder = [&manager, &desktop] {
    std::string dir = manager.GetSettings().defaultSaveDir;
    (void)makeFolders(dir);
    desktop.OpenFileDefault(dir);
  };
  cb.OnResumeAll = [&manager] { manager.ResumeAll(); };
  cb.OnPauseAll = [&manager] { manager.PauseAll(); };
  cb.OnQuit = [&manager] {
    manager.PauseAll();
    endProcess(0);
  };
  cb.GetLanguage = [&manager] { return manager.GetSettings().language; };
  return cb;
}

}  // namespace

void endProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

int runEngine(const std::vector<std::string>& args, const std::string& program) {
  CommandLineOutcome parsed = parseCommandLine(args, program);
  if (!parsed.options) {
    std::fputs(parsed.message.c_str(), stderr);
    return parsed.exitStatus;
  }
  const CommandLine& cl = *parsed.options;
  const std::string address = incomingAddress(cl);
  const sigset_t shutdownSignals = blockShutdownSignals();

  std::unique_ptr<Desktop> desktop = makeDesktop();
  const std::string configuredBase = fmt::format("http://127.0.0.1:{}", cl.port);
  {
    auto probeClient = NewOptimizedHTTPClient();
    if (isEngineRunning(*probeClient, configuredBase)) {
      if (!address.empty()) {
        (void)forwardURLToRunningInstance(*probeClient, configuredBase, address);
      } else if (!cl.headless) {
        desktop->ShowOrRestoreMainWindow(configuredBase);
      }
      return 0;
    }
  }

  auto server = ApiServer::bindLoopback(cl.port);
  if (!server) {
    std::fputs(fmt::format("Failed to bind local engine port: {}\n", server.error().message()).c_str(),
               stderr);
    return 1;
  }
  const int port = (*server)->boundPort();
  const std::string baseUrl = "http://" + (*server)->boundAddress();

  ManagerOptions options;
  options.desktop = desktop.get();
  std::unique_ptr<Manager> manager = Manager::NewManager(std::move(options));
  (*server)->serve(*manager, *desktop, ServerOptions{[](int status) { endProcess(status); }});

  std::fputs(fmt::format("Zephyn Engine running at {}\n", baseUrl).c_str(), stdout);
  std::fflush(stdout);

  desktop->StartSystemTray(trayCallbacks(*manager, *desktop, baseUrl, port));
  if (!address.empty()) {
    (void)desktop->ShowAddDownloadDialog(port, address, "", "", "", "");
  } else if (!cl.headless) {
    (void)desktop->LaunchDesktopAppWindow(baseUrl);
  }

  int received = 0;
  sigwait(&shutdownSignals, &received);
  manager->PauseAll();
  endProcess(0);
}

}  // namespace zephyn
