#pragma once
// The Manager: the single owner of every download task. It keeps the registry and display
// order, the settings, the shared HTTP client, the global limiter and the global telemetry;
// creates tasks, turns commands into calls on tasks and runs the queue scheduler.
//
// Lock order: the manager's `mu_`, then a task's lock, then a segment's; the limiter's lock
// last. Tasks call back into the manager with no lock of theirs held.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/desktop.h"
#include "base/timer.h"
#include "engine/extension_files.h"
#include "engine/hardware_profile.h"
#include "engine/settings.h"
#include "engine/store/state_saver.h"
#include "engine/target_paths.h"
#include "engine/task/task.h"
#include "engine/transfer/rate_limiter.h"
#include "net/http_client.h"

namespace zephyn {

struct CreateTaskRequest {
  std::string url;
  std::string fileName;
  std::string saveDir;
  std::string category;
  std::int64_t maxConnections = 0;
  SharedHeaders headers;
  std::string expectedHash;
  std::optional<bool> autoStart;
  std::int64_t totalSize = 0;
  bool acceptRanges = false;
  std::string source;
  // Not part of the API: the machine's connection count even for an unknown size (a browser
  // hand-over).
  bool machineConnections = false;
};

struct GlobalStateSnapshot {
  std::int64_t totalSpeedBps = 0;
  std::int64_t peakGlobalSpeedBps = 0;
  std::int64_t activeTasksCount = 0;
  std::int64_t activeWorkersCount = 0;
  std::vector<std::int64_t> globalSpeedHistory;
  std::string detectedClipboard;
  std::int64_t browserInterceptCnt = 0;
  bool protocolRegistered = true;
  std::string extensionDir;
  std::string stateError;  // trouble with the state file; empty when the last save succeeded
  HardwareProfile hardware;
  DiskSpaceInfo diskSpace;
  Settings settings;
  std::vector<TaskSnapshot> tasks;

  // Adds one task's share to the figures summed over the active tasks.
  void count(TaskStatus status, std::int64_t speedBps, std::int64_t activeWorkers);
};

// The display order as it stands, newest first; shared by every view until it changes.
struct OrderedTask {
  std::string id;
  std::shared_ptr<DownloadTask> task;
};
using DisplayOrder = std::vector<OrderedTask>;

// One task of the display order, and what tells whether a view made of it earlier still holds.
struct TaskInOrder {
  const OrderedTask* entry = nullptr;  // in the view's `order`
  std::uint64_t revision = 0;          // read before any snapshot of this view is taken
  bool moving = false;                 // a run is in progress: its figures move without revisions
  const std::string& id() const { return entry->id; }
  DownloadTask& task() const { return *entry->task; }
};

// The engine's global state without the task snapshots: the global members (the summed figures
// left at zero) and the tasks, newest first, for a caller that keeps views of tasks between
// calls and takes a snapshot only of those that changed.
struct RegistryView {
  GlobalStateSnapshot globals;
  std::shared_ptr<const DisplayOrder> order;
  std::uint64_t orderRevision = 0;  // the same number means the same order
  std::vector<TaskInOrder> tasks;
};

// Samples of the global speed history: 24 seconds at one sample per background tick.
inline constexpr std::size_t kGlobalHistorySamples = 48;

// 16 lower-case hexadecimal digits from 8 bytes of the system's secure random source.
std::string generateTaskID();

// Free and total space of the volume that holds a folder.
using DiskSpaceFn = std::function<DiskSpaceInfo(const std::string& folder)>;

// What the manager is given: the app resolves folders and measures the machine.
struct ManagerOptions {
  Desktop* desktop = nullptr;          // required; outlives the manager
  std::string configDir;               // required: where the state file lives
  std::string downloadsDir;            // required: the default download folder
  HardwareProfile hardware;            // the machine's profile, measured once
  DiskSpaceFn diskSpace;               // empty: nothing is known of the volume
  std::shared_ptr<HttpClient> client;  // empty: NewOptimizedHTTPClient()
  // What every task, wait and timer of the engine reads the time from.
  std::shared_ptr<const Clock> clock;
  // Where the connector files are written (the configuration folder is added); empty: nowhere.
  std::optional<ExtensionDirInputs> connectorFolders;
  std::chrono::milliseconds backgroundTick{500};
  std::chrono::milliseconds saveInterval = kStateSaveInterval;
  TransferTimings timings;      // of every task's run and creation probe; tests shorten them
  StateWriter stateWriter;      // empty: the atomic private file write
  StateReporter stateReporter;  // empty: standard error
};

class Manager {
 public:
  static std::unique_ptr<Manager> NewManager(ManagerOptions options);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Registers a task and schedules it. The task takes its place in the order at once; when no
  // file name is given, its address is then probed (creations do not wait for each other's
  // probes) and a failed probe leaves it in "error". Fails only for an address that is not an
  // absolute http or https address with a host.
  Result<TaskSnapshot> AddTask(CreateTaskRequest request);
  bool PauseTask(const std::string& id);
  bool ResumeTask(const std::string& id);
  bool DeleteTask(const std::string& id, bool deleteFiles);
  void PauseAll();
  void ResumeAll();
  int ClearCompleted();
  std::optional<TaskSnapshot> GetTask(const std::string& id);

  Settings GetSettings();
  Settings UpdateSettings(Settings update);

  GlobalStateSnapshot GlobalSnapshot();
  RegistryView View();

  std::string ExtensionDir();
  void IncrementBrowserIntercept();
  bool RefreshProtocolStatus();
  void DismissClipboard();
  std::shared_ptr<HttpClient> HTTPClient() const { return client_; }
  const HardwareProfile& hardware() const { return hardware_; }
  const std::shared_ptr<const Clock>& clock() const { return clock_; }
  // The engine's one thread for time limits, on its clock.
  Timer& timer() { return *timer_; }
  const std::string& stateFilePath() const { return stateFilePath_; }
  // Writes the state file before returning (unless saving is suspended).
  void saveStateNow();
  // Every change so far has been written, or its write has failed.
  bool stateSaveIdle() const { return saver_->idle(); }

 private:
  explicit Manager(ManagerOptions options);
  void scheduleQueue();
  // Marks the state for the coalescing saver; never waits for the file.
  void saveState();
  Status collectState(const StateSink& sink);
  void loadState();
  void keepUndecodableState(const Error& reason);
  void backgroundLoop(std::stop_token stop);
  void backgroundTick(std::string& lastClipboard);
  std::shared_ptr<DownloadTask> findTask(const std::string& id);
  std::shared_ptr<DownloadTask> claimRestored(std::shared_ptr<DownloadTask> task);
  // What every task is built with.
  TaskContext taskContext();
  void applyCreationProbe(const std::shared_ptr<DownloadTask>& task, const std::string& id,
                          const CreateTaskRequest& req, Placement place, const FolderRule& folders,
                          const Settings& settings, const Result<ProbeResult>& probe);
  // Stops the creation probe of a task that is paused or deleted meanwhile.
  void stopCreationProbe(const std::string& id);

  // Tasks call back through the gate; the destructor closes it so that a run still ending
  // never reaches a manager that is gone.
  struct CallbackGate {
    std::shared_mutex mu;
    bool open = true;
  };
  std::function<void()> stateChangeCallback();
  std::function<void()> persistNowCallback();

  Desktop* desktop_;
  const std::shared_ptr<const Clock> clock_;
  const HardwareProfile hardware_;
  const DiskSpaceFn diskSpace_;
  std::shared_ptr<CallbackGate> gate_ = std::make_shared<CallbackGate>();
  std::string stateFilePath_;
  std::shared_ptr<HttpClient> client_;
  std::shared_ptr<RateLimiter> globalLimiter_;
  std::unique_ptr<Timer> timer_;
  std::shared_ptr<TargetPathClaims> pathClaims_ = std::make_shared<TargetPathClaims>();
  std::chrono::milliseconds backgroundTickInterval_;
  const TransferTimings timings_;

  mutable std::shared_mutex mu_;  // guards everything below
  std::unordered_map<std::string, std::shared_ptr<DownloadTask>> tasks_;
  std::vector<std::string> taskOrder_;  // newest first
  std::uint64_t orderRevision_ = 0;     // counts the changes of the order (and of the registry)
  Settings settings_;
  std::string extensionDir_;
  std::vector<std::int64_t> globalSpeedHistory_;
  std::int64_t peakGlobalSpeed_ = 0;
  std::string detectedClipboard_;
  std::int64_t browserInterceptCnt_ = 0;
  bool protocolRegistered_ = true;

  // Tasks whose creation is still probing their address: the scheduler does not start them.
  std::map<std::string, std::stop_source> creationProbes_;
  // The display order of the last view, made again only after the order changed.
  std::mutex orderCacheMu_;  // taken under `mu_`
  std::shared_ptr<const DisplayOrder> displayOrder_;
  std::uint64_t displayOrderAt_ = 0;
  std::mutex scheduleMu_;  // serialises scheduling passes, so together they never exceed the limit

  std::unique_ptr<StateSaver> saver_;  // collects under `mu_`; stopped before the registry goes

  std::jthread backgroundThread_;  // last: stopped and joined first
};

}  // namespace zephyn
