#pragma once
// A Manager over temporary folders, a fake desktop and an HTTP client that never reaches a
// network, for tests of the registry, the settings and the state file.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/manager.h"
#include "support/fake_desktop.h"
#include "support/sandbox.h"

namespace zephyn::test {

// Fails every request and counts them.
class OfflineHttpClient : public HttpClient {
 public:
  Result<std::unique_ptr<HttpResponse>> send(const HttpRequest&, std::stop_token) override {
    ++requests;
    return failure("offline");
  }
  std::atomic<int> requests{0};
};

// Holds every request until its signal fires, so that runs stay "probing".
class HangingHttpClient : public HttpClient {
 public:
  Result<std::unique_ptr<HttpResponse>> send(const HttpRequest&, std::stop_token stop) override {
    ++requests;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, stop, [] { return false; });
    return failure(Error::cancelled());
  }
  std::atomic<int> requests{0};
};

class ManagerFixture {
 public:
  ManagerFixture() { start(); }
  explicit ManagerFixture(std::shared_ptr<HttpClient> httpClient) : client(std::move(httpClient)) {
    start();
  }

  void start() {
    ManagerOptions options;
    options.desktop = &desktop;
    options.clock = systemClock();
    options.configDir = dir.file("config");
    options.downloadsDir = dir.file("downloads");
    options.hardware = hardware;
    options.diskSpace = [](const std::string&) { return DiskSpaceInfo{1000, 2000, "/"}; };
    options.client = client;
    options.backgroundTick = std::chrono::milliseconds(20);
    options.saveInterval = saveInterval;
    // Retries after a millisecond or three instead of seconds.
    options.timings.retryDelayUnit = std::chrono::milliseconds(1);
    options.timings.retryDelayCap = std::chrono::milliseconds(3);
    options.stateWriter = stateWriter;
    options.stateReporter = [this](const std::string& line) {
      std::lock_guard lock(reportMu);
      reportLines.push_back(line);
    };
    manager = Manager::NewManager(options);
  }
  void restart() {
    manager.reset();
    start();
  }
  std::string statePath() const { return dir.file("config/zephyn_state.json"); }
  // Waits until every change so far has been written (or its write has failed).
  bool waitForSaves() {
    return waitFor([&] { return manager->stateSaveIdle(); });
  }
  // What the manager reported about the state file (standard error in the engine).
  std::vector<std::string> reports() {
    std::lock_guard lock(reportMu);
    return reportLines;
  }
  std::string downloads() const { return dir.file("downloads"); }

  TempDir dir;
  FakeDesktop desktop;
  // A machine of the middle tier: 12 connections per file, 4 tasks at once.
  HardwareProfile hardware = profileFromFacts({8, 16ULL << 30, "Test CPU"});
  std::shared_ptr<HttpClient> client = std::make_shared<OfflineHttpClient>();
  std::chrono::milliseconds saveInterval{20};
  StateWriter stateWriter;  // empty: the real file
  std::mutex reportMu;
  std::vector<std::string> reportLines;
  std::unique_ptr<Manager> manager;
};

}  // namespace zephyn::test
