// Turning a CreateTaskRequest into a registered, scheduled DownloadTask.
#include "base/files.h"
#include "base/messages.h"
#include "base/strings.h"
#include "engine/manager.h"
#include "engine/placement.h"
#include "engine/probe.h"
#include "engine/probe_failure.h"
#include "engine/transfer/connection_count.h"
#include "net/url_input.h"

namespace zephyn {
namespace {

FolderRule folderRuleOf(const Settings& settings) {
  return FolderRule{settings.defaultSaveDir, settings.autoCategorize};
}

}  // namespace

Result<TaskSnapshot> Manager::AddTask(CreateTaskRequest req) {
  auto address = downloadAddress(req.url);
  if (!address) return failure(address.error());
  const std::string url = std::move(*address);
  Settings settings;
  {
    std::unique_lock lock(mu_);
    if (!detectedClipboard_.empty() && normalizeAddress(detectedClipboard_) == url) {
      detectedClipboard_.clear();
    }
    settings = settings_;
  }

  const FolderRule folders = folderRuleOf(settings);
  Placement place = initialPlacement(url, req.fileName, req.category, req.saveDir, folders);
  (void)makeFolders(place.saveDir);
  const std::string id = generateTaskID();
  const bool probing = req.fileName.empty();
  Placement shown = place;
  if (probing) shown.fileName = nameFromAddress(url, id);

  // The task takes its place in the order now; its probe below holds no lock that another
  // creation needs, and the scheduler leaves the task alone until the probe has ended.
  PersistedTaskMeta fresh;
  fresh.id = id;
  fresh.url = url;
  fresh.category = shown.category;
  fresh.saveDir = shown.saveDir;
  fresh.totalSize = req.totalSize;
  fresh.acceptRanges = req.acceptRanges;
  fresh.headers = req.headers;
  fresh.expectedHash = trim(req.expectedHash);
  fresh.status =
      (req.autoStart.has_value() && !*req.autoStart) ? TaskStatus::Paused : TaskStatus::Queued;
  fresh.createdAt = clock_->unixSeconds();
  const TaskFiles files = claimFiles(pathClaims_.get(), id, shown);
  fresh.targetPath = files.targetPath;
  fresh.partPath = files.partPath;
  fresh.fileName = baseName(files.targetPath);
  fresh.maxConnections =
      connectionsForNewTask({req.maxConnections, fresh.totalSize, req.machineConnections},
                            hardware_, settings.defaultConnections);
  auto task = std::make_shared<DownloadTask>(fresh, taskContext());
  std::stop_source probeStop;  // its own signal: a creator that goes away does not cancel it
  {
    std::unique_lock lock(mu_);
    tasks_[id] = task;
    taskOrder_.insert(taskOrder_.begin(), id);
    ++orderRevision_;
    if (probing) creationProbes_[id] = probeStop;
  }

  if (!req.source.empty()) {
    task->addLog(loglevel::kInfo, say(Msg::LogHandOver, {req.source, fresh.fileName}));
  } else {
    task->addLog(loglevel::kInfo, say(Msg::LogQueued, {fresh.fileName}));
  }
  if (probing) {
    saveState();
    auto probe =
        ProbeURL(probeStop.get_token(), *client_, url, req.headers ? *req.headers : StringMap{},
                 {.retries = probeRetries(timings_, *task), .clock = clock_});
    applyCreationProbe(task, id, req, place, folders, settings, probe);
  }
  saveState();
  scheduleQueue();
  return task->Snapshot();
}

void Manager::applyCreationProbe(const std::shared_ptr<DownloadTask>& task, const std::string& id,
                                 const CreateTaskRequest& req, Placement place,
                                 const FolderRule& folders, const Settings& settings,
                                 const Result<ProbeResult>& probe) {
  if (probe) {
    place = placeAfterProbe(std::move(place), *probe, req.saveDir.empty() ? &folders : nullptr);
    (void)makeFolders(place.saveDir);
  }
  bool failed = false;
  {
    std::unique_lock lock(mu_);
    creationProbes_.erase(id);
    auto it = tasks_.find(id);
    // Deleted meanwhile: its claim is released and nothing of it is kept.
    if (it == tasks_.end() || it->second != task) return;
    if (probe) {
      const TaskFiles files = claimFiles(pathClaims_.get(), id, place);
      const bool keepSize = req.totalSize != 0;
      const std::int64_t size = keepSize ? req.totalSize : probe->totalSize;
      task->applyCreationProbe(
          *probe, place, files, keepSize,
          connectionsForNewTask({req.maxConnections, size, req.machineConnections}, hardware_,
                                settings.defaultConnections));
    } else {
      // The run would begin by asking the server again; it has just answered.
      failed = !probe.error().isCancellation() && task->status() == TaskStatus::Queued;
    }
  }
  if (failed) task->fail(say(Msg::ConnectionFailed, {readableProbeFailure(probe.error())}));
}

}  // namespace zephyn
