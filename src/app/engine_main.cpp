#include "app/engine_main.h"
#include "base/messages.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "app/command_line.h"
#include "app/engine_setup.h"
#include "app/single_instance.h"
#include "base/files.h"
#include "engine/manager.h"
#include "platform/desktop.h"
#include "platform/hardware.h"
#include "platform/paths.h"
#include "platform/resource_limits.h"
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
  cb.OnNewDownload = [&desktop, port] {
    (void)desktop.ShowAddDownloadDialog(port, "", "", "", "", "");
  };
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

// Hands the launch's address to the engine at `baseUrl`, or shows that engine's window.
void handOver(HttpClient& client, Desktop& desktop, const std::string& baseUrl,
              const std::string& address, bool headless) {
  if (!address.empty()) {
    (void)forwardURLToRunningInstance(client, baseUrl, address);
  } else if (!headless) {
    desktop.ShowOrRestoreMainWindow(baseUrl);
  }
}

// Another process holds the configuration folder: hand over to it, or end without ever running
// beside it. Gives the status to end with.
int deferToLockHolder(const InstanceLock& lock, const std::string& configDir,
                      const std::string& configuredBase, Desktop& desktop,
                      const std::string& address, bool headless) {
  auto client = NewOptimizedHTTPClient();
  auto holder = findLockHolder(*client, configDir, configuredBase, {.clock = systemClock()});
  if (!holder) {
    std::fputs(fmt::format("Another Zephyn engine holds {} but does not answer; not starting a "
                           "second engine on the same configuration folder\n",
                           lock.path())
                   .c_str(),
               stderr);
    return 1;
  }
  handOver(*client, desktop, *holder, address, headless);
  return 0;
}

}  // namespace

void endProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

int runEngine(const std::vector<std::string>& args, const std::string& program) {
  // Local clients and download connections each take a descriptor; the default soft limit is
  // far below what the system allows. Where it cannot be raised, the engine runs with it.
  (void)raiseOpenFileLimit();
  boundMallocArenas();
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
      handOver(*probeClient, *desktop, configuredBase, address, cl.headless);
      return 0;
    }
  }
  const std::string downloadsDir = DefaultDownloadsDir();
  const std::string configDir = chooseConfigFolder(downloadsDir);
  InstanceLock instance = InstanceLock::acquire(configDir);
  if (instance.state() == InstanceLock::State::HeldElsewhere) {
    return deferToLockHolder(instance, configDir, configuredBase, *desktop, address, cl.headless);
  }
  if (instance.state() == InstanceLock::State::Unavailable) {
    std::fputs(
        fmt::format("Running without the single-instance lock: {}\n", instance.error().message())
            .c_str(),
        stderr);
  }

  auto server = ApiServer::bindLoopback(cl.port);
  if (!server) {
    std::fputs(
        fmt::format("Failed to bind local engine port: {}\n", server.error().message()).c_str(),
        stderr);
    return 1;
  }
  const int port = (*server)->boundPort();
  const std::string baseUrl = "http://" + (*server)->boundAddress();
  instance.recordAddress(baseUrl);

  std::unique_ptr<Manager> manager =
      Manager::NewManager(managerOptionsFor(*desktop, configDir, downloadsDir, port));
  (*server)->serve(*manager, *desktop, ServerOptions{[](int status) { endProcess(status); }});

  std::fputs(fmt::format("Zephyn Engine running at {}\n", baseUrl).c_str(), stdout);
  std::fflush(stdout);

  desktop->StartSystemTray(trayCallbacks(*manager, *desktop, baseUrl, port));
  if (!address.empty()) {
    // Without a window the launch's address would be lost: it becomes a download at once.
    if (!desktop->ShowAddDownloadDialog(port, address, "", "", "", "")) {
      CreateTaskRequest create;
      create.url = address;
      create.source = std::string(text(Msg::SourceProtocol));
      (void)manager->AddTask(std::move(create));
    }
  } else if (!cl.headless) {
    (void)desktop->LaunchDesktopAppWindow(baseUrl);
  }

  int received = 0;
  sigwait(&shutdownSignals, &received);
  manager->PauseAll();
  endProcess(0);
}

}  // namespace zephyn
