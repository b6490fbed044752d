#include "engine/manager.h"
#include "base/messages.h"

#include <algorithm>

#include "base/files.h"
#include "engine/extension_files.h"
#include "engine/transfer/connection_count.h"

namespace zephyn {
namespace {

Settings defaultSettings(const std::string& downloadsDir, const HardwareProfile& hw,
                         bool runOnStartup) {
  Settings s;
  s.defaultSaveDir = downloadsDir;
  s.defaultConnections = hw.recommendedConnections;
  s.maxConcurrentTasks = hw.recommendedConcurrent;
  s.runOnStartup = runOnStartup;
  return s;
}

}  // namespace

std::unique_ptr<Manager> Manager::NewManager(ManagerOptions options) {
  auto manager = std::unique_ptr<Manager>(new Manager(std::move(options)));
  // The state is loaded before the background thread starts, so no tick runs during loading. The
  // thread holds a plain pointer, which stays good because the destructor joins it.
  manager->loadState();
  manager->backgroundThread_ =
      std::jthread([m = manager.get()](std::stop_token stop) { m->backgroundLoop(stop); });
  return manager;
}

Manager::Manager(ManagerOptions options)
    : desktop_(options.desktop),
      clock_(std::move(options.clock)),
      hardware_(std::move(options.hardware)),
      diskSpace_(std::move(options.diskSpace)),
      backgroundTickInterval_(options.backgroundTick),
      timings_(options.timings) {
  const std::string& configDir = options.configDir;
  (void)makeFolders(configDir);
  if (options.connectorFolders) {
    options.connectorFolders->configFolder = configDir;
    extensionDir_ = resolveAndRepairExtensionDirs(*options.connectorFolders);
  }
  settings_ = defaultSettings(options.downloadsDir, hardware_, desktop_->IsStartupAutoRunEnabled());
  protocolRegistered_ = desktop_->IsBrowserProtocolRegistered();
  stateFilePath_ = joinPath(configDir, "zephyn_state.json");
  client_ = options.client ? options.client : NewOptimizedHTTPClient();
  globalLimiter_ = NewRateLimiter(0, clock_);
  timer_ = std::make_unique<Timer>(clock_);
  globalSpeedHistory_.assign(kGlobalHistorySamples, 0);
  StateSaverOptions saving;
  saving.interval = options.saveInterval;
  saving.clock = clock_;
  saving.write = std::move(options.stateWriter);
  saving.report = std::move(options.stateReporter);
  saver_ = std::make_unique<StateSaver>(
      stateFilePath_, [this](const StateSink& sink) { return collectState(sink); },
      std::move(saving));
}

Manager::~Manager() {
  // The order matters: the background loop ends first, then the tasks are paused while their
  // callbacks can still save, then the gate closes, and the saver goes last.
  backgroundThread_.request_stop();
  if (backgroundThread_.joinable()) backgroundThread_.join();
  PauseAll();
  {
    // Callbacks hold the gate shared while they work, so this waits for those already running.
    // Later ones find it closed and do not touch the manager.
    std::unique_lock gate(gate_->mu);
    gate_->open = false;
  }
  saver_.reset();  // writes what the last callbacks changed
}

std::function<void()> Manager::stateChangeCallback() {
  // The gate is captured beside the manager's pointer, so a callback that fires late can still
  // check it once the manager is gone.
  return [this, gate = gate_] {
    std::shared_lock lock(gate->mu);
    if (!gate->open) return;
    saveState();
    scheduleQueue();
  };
}

std::function<void()> Manager::persistNowCallback() {
  return [this, gate = gate_] {
    std::shared_lock lock(gate->mu);
    if (gate->open) saveStateNow();
  };
}

TaskContext Manager::taskContext() {
  TaskContext context;
  context.clock = clock_;
  context.client = client_;
  context.globalLimiter = globalLimiter_;
  context.pathClaims = pathClaims_;
  context.timings = timings_;
  context.onStateChange = stateChangeCallback();
  context.persistNow = persistNowCallback();
  return context;
}

std::shared_ptr<DownloadTask> Manager::findTask(const std::string& id) {
  // The returned pointer keeps the task alive after the lock is released, even if it is deleted
  // from the registry meanwhile.
  std::shared_lock lock(mu_);
  auto it = tasks_.find(id);
  return it == tasks_.end() ? nullptr : it->second;
}

namespace {

// Under the scheduler's pass lock. The revision is read first: a change after it moves it again.
TaskStatus notedStatus(DownloadTask& task) {
  const std::uint64_t revision = task.revision();
  DownloadTask::StatusNote& note = task.schedulerNote();
  if (note.revision != revision) note = {revision, task.status()};
  return note.status;
}

}  // namespace

void Manager::scheduleQueue() {
  std::lock_guard pass(scheduleMu_);
  std::int64_t limit = 0;
  std::int64_t active = 0;
  std::vector<std::shared_ptr<DownloadTask>> waiting;
  {
    std::shared_lock lock(mu_);
    limit = settings_.maxConcurrentTasks;
    // Most passes over a long history find nothing waiting; the order matters only when
    // something does.
    bool anyWaiting = false;
    for (const auto& [id, task] : tasks_) {
      const TaskStatus status = notedStatus(*task);
      if (isActive(status)) ++active;
      anyWaiting = anyWaiting || (status == TaskStatus::Queued && !creationProbes_.contains(id));
    }
    for (auto it = taskOrder_.rbegin(); anyWaiting && it != taskOrder_.rend(); ++it) {
      auto found = tasks_.find(*it);  // oldest first
      if (found == tasks_.end()) continue;
      if (notedStatus(*found->second) == TaskStatus::Queued && !creationProbes_.contains(*it)) {
        waiting.push_back(found->second);
      }
    }
  }
  if (limit <= 0) limit = kDefaultConcurrentTasks;
  for (const auto& task : waiting) {
    if (active >= limit) break;
    if (task->startIfQueued()) ++active;
  }
}

void Manager::stopCreationProbe(const std::string& id) {
  // Shared access is enough: the probe is only asked to stop and its entry stays in the map.
  std::shared_lock lock(mu_);
  if (auto it = creationProbes_.find(id); it != creationProbes_.end()) it->second.request_stop();
}

bool Manager::PauseTask(const std::string& id) {
  auto task = findTask(id);
  if (!task) return false;
  // Paused first: a creation probe that ends finds the task paused, not queued to start.
  task->Pause();
  stopCreationProbe(id);
  saveState();
  scheduleQueue();
  return true;
}

bool Manager::ResumeTask(const std::string& id) {
  auto task = findTask(id);
  if (!task) return false;
  if (task->requeue()) {
    task->addLog(loglevel::kInfo, say(Msg::LogResumeAsked));
    scheduleQueue();
  }
  return true;
}

bool Manager::DeleteTask(const std::string& id, bool deleteFiles) {
  std::shared_ptr<DownloadTask> task;
  {
    std::unique_lock lock(mu_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return false;
    task = it->second;
    tasks_.erase(it);
    std::erase(taskOrder_, id);
    ++orderRevision_;
    if (auto probe = creationProbes_.find(id); probe != creationProbes_.end()) {
      probe->second.request_stop();
    }
  }
  task->Pause();
  for (const std::string& path : task->ownFiles(deleteFiles)) removeFileQuietly(path);
  pathClaims_->release(id);
  saveState();
  scheduleQueue();
  return true;
}

void Manager::PauseAll() {
  std::vector<std::shared_ptr<DownloadTask>> all;
  {
    // The tasks are copied out so that pausing happens without mu_.
    std::shared_lock lock(mu_);
    for (const auto& [id, task] : tasks_) all.push_back(task);
    for (auto& [id, probe] : creationProbes_) probe.request_stop();
  }
  for (const auto& task : all) {
    if (canBePaused(task->status())) task->Pause();
  }
  // Shutdown and quit come through here: the file is written before the process may end.
  saveStateNow();
}

void Manager::ResumeAll() {
  std::vector<std::shared_ptr<DownloadTask>> all;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, task] : tasks_) all.push_back(task);
  }
  // Stopped tasks are all requeued before the single pass, so the limit is applied to the whole
  // set, oldest first.
  for (const auto& task : all) (void)task->requeueIfStopped();
  scheduleQueue();
  saveState();
}

int Manager::ClearCompleted() {
  int removed = 0;
  {
    std::unique_lock lock(mu_);
    std::vector<std::string> kept;
    // The order is rebuilt from the tasks that remain, which also drops ids without a task.
    // Downloaded files are left alone.
    for (const std::string& id : taskOrder_) {
      auto it = tasks_.find(id);
      if (it == tasks_.end()) continue;
      if (it->second->status() == TaskStatus::Completed) {
        tasks_.erase(it);
        pathClaims_->release(id);
        ++removed;
      } else {
        kept.push_back(id);
      }
    }
    taskOrder_ = std::move(kept);
    ++orderRevision_;
  }
  if (removed > 0) saveState();
  return removed;
}

std::optional<TaskSnapshot> Manager::GetTask(const std::string& id) {
  auto task = findTask(id);
  if (!task) return std::nullopt;
  return task->Snapshot();
}

Settings Manager::GetSettings() {
  std::shared_lock lock(mu_);
  return settings_;
}

// Empty texts and numbers out of range leave the old value in place, but the switches are copied
// as they come. A caller who wants to change one setting should therefore start from the current
// ones.
Settings Manager::UpdateSettings(Settings update) {
  Settings result;
  {
    std::unique_lock lock(mu_);
    Settings& s = settings_;
    if (!update.defaultSaveDir.empty()) {
      s.defaultSaveDir = update.defaultSaveDir;
      (void)makeFolders(s.defaultSaveDir);
    }
    if (update.defaultConnections >= 1 && update.defaultConnections <= kMaxConnectionsPerTask) {
      s.defaultConnections = update.defaultConnections;
    }
    if (update.maxConcurrentTasks >= 1 && update.maxConcurrentTasks <= kMaxConcurrentTasksSetting) {
      s.maxConcurrentTasks = update.maxConcurrentTasks;
    }
    // Zero is accepted and passed on; a negative value keeps the current limit. The limiter
    // changes under the same lock as the setting, so the two agree.
    if (update.globalSpeedLimitBps >= 0) {
      s.globalSpeedLimitBps = update.globalSpeedLimitBps;
      globalLimiter_->SetLimit(update.globalSpeedLimitBps);
    }
    s.autoCategorize = update.autoCategorize;
    s.clipboardMonitor = update.clipboardMonitor;
    s.browserIntercept = update.browserIntercept;
    s.soundEffects = update.soundEffects;
    // The desktop is called only when the choice differs from the stored one.
    if (update.runOnStartup != s.runOnStartup) {
      s.runOnStartup = update.runOnStartup;
      (void)desktop_->SetStartupAutoRun(update.runOnStartup);
    }
    if (!update.theme.empty()) s.theme = normalizedTheme(update.theme);
    if (isSupportedLanguage(update.language)) s.language = update.language;
    result = s;
  }
  saveState();
  // A raised task limit takes effect at once. A lowered one stops no running task; it only holds
  // back new starts.
  scheduleQueue();
  return result;
}

std::string Manager::ExtensionDir() {
  std::string dir;
  {
    // Only the path is copied under the lock, so rewriting the files does not block the registry.
    std::shared_lock lock(mu_);
    dir = extensionDir_;
  }
  (void)EnsureBrowserExtensionFiles(dir);
  return dir;
}

void Manager::IncrementBrowserIntercept() {
  std::unique_lock lock(mu_);
  ++browserInterceptCnt_;
}

bool Manager::RefreshProtocolStatus() {
  const bool registered = desktop_->IsBrowserProtocolRegistered();  // may run a tool: no lock
  std::unique_lock lock(mu_);
  protocolRegistered_ = registered;
  return registered;
}

void Manager::DismissClipboard() {
  std::unique_lock lock(mu_);
  // The background loop still remembers the text, so a dismissed address is not offered again
  // until the clipboard has held something else.
  detectedClipboard_.clear();
}

}  // namespace zephyn
