// Turning a CreateTaskRequest into a registered, scheduled DownloadTask.
#include "base/files.h"
#include "base/strings.h"
#include "engine/connection_count.h"
#include "engine/manager.h"
#include "engine/placement.h"
#include "engine/probe.h"

namespace zephyn {
namespace {

FolderRule folderRuleOf(const Settings& settings) {
  return FolderRule{settings.defaultSaveDir, settings.autoCategorize};
}

}  // namespace

TaskSnapshot Manager::AddTask(CreateTaskRequest req) {
  // Creations are serialised (their order is the display order) without holding the registry's
  // lock across the probe, so that snapshots and other commands go on meanwhile.
  std::unique_lock creating(createMu_);
  const std::string url = trim(req.url);
  Settings settings;
  {
    std::unique_lock lock(mu_);
    if (url == detectedClipboard_) detectedClipboard_.clear();
    settings = settings_;
  }

  const FolderRule folders = folderRuleOf(settings);
  Placement place = initialPlacement(url, req.fileName, req.category, req.saveDir, folders);
  (void)makeFolders(place.saveDir);

  const std::string id = generateTaskID();
  std::int64_t size = req.totalSize;
  bool ranges = req.acceptRanges;
  if (req.fileName.empty()) {
    std::stop_source probeStop;  // its own signal: a creator that goes away does not cancel it
    auto probe = ProbeURL(probeStop.get_token(), *client_, url,
                          req.headers ? *req.headers : StringMap{}, {.clock = clock_});
    if (!probe) {
      place.fileName = placeholderName(id);
    } else {
      if (req.totalSize == 0) {
        size = probe->totalSize;
        ranges = probe->acceptRanges;
      }
      const std::string folderBefore = place.saveDir;
      place = placeAfterProbe(std::move(place), *probe, req.saveDir.empty() ? &folders : nullptr);
      if (place.saveDir != folderBefore) (void)makeFolders(place.saveDir);
    }
  }

  const TaskFiles files = claimFiles(pathClaims_.get(), id, place);
  PersistedTaskMeta fresh;
  fresh.id = id;
  fresh.url = url;
  fresh.fileName = baseName(files.targetPath);
  fresh.saveDir = place.saveDir;
  fresh.targetPath = files.targetPath;
  fresh.partPath = files.partPath;
  fresh.category = place.category;
  fresh.totalSize = size;
  fresh.acceptRanges = ranges;
  fresh.maxConnections = connectionsForNewTask({req.maxConnections, size, req.machineConnections},
                                               hardware_, settings.defaultConnections);
  fresh.headers = req.headers;
  fresh.expectedHash = trim(req.expectedHash);
  fresh.status =
      (req.autoStart.has_value() && !*req.autoStart) ? TaskStatus::Paused : TaskStatus::Queued;
  fresh.createdAt = clock_->unixSeconds();
  auto task = std::make_shared<DownloadTask>(fresh);
  attachCollaborators(*task);
  {
    std::unique_lock lock(mu_);
    tasks_[id] = task;
    taskOrder_.insert(taskOrder_.begin(), id);
  }
  creating.unlock();

  if (!req.source.empty()) {
    task->addLog(loglevel::kInfo,
                 "[브라우저연동] 요청 수신 (" + req.source + "): " + fresh.fileName);
  } else {
    task->addLog(loglevel::kInfo, "[대기열등록] 다운로드 큐에 등록됨 (" + fresh.fileName + ")");
  }
  saveState();
  scheduleQueue();
  return task->Snapshot();
}

}  // namespace zephyn
