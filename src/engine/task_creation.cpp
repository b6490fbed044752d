// Turning a CreateTaskRequest into a registered, scheduled DownloadTask.
#include <ctime>

#include "base/files.h"
#include "base/strings.h"
#include "engine/manager.h"
#include "engine/names.h"
#include "engine/probe.h"

namespace zephyn {
namespace {

std::string titleCase(std::string_view word) {
  std::string out(word);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 32);
  return out;
}

bool filesIntoSubfolder(const Settings& s, const std::string& category) {
  return s.autoCategorize && !category.empty() && category != category::kGeneral;
}

std::int64_t chooseConnections(const CreateTaskRequest& req, std::int64_t size,
                               const Settings& settings, const HardwareProfile& hardware) {
  std::int64_t n = req.maxConnections;
  if (n < 1) n = size > 0 ? recommendationFor(hardware, size).count : settings.defaultConnections;
  return std::min(n, kMaxConnectionsPerTask);
}

}  // namespace

bool fromJson(const Json& json, CreateTaskRequest& req) {
  std::optional<StringMap> headers;
  JsonReader r(json);
  r.read("url", req.url).read("fileName", req.fileName).read("saveDir", req.saveDir);
  r.read("category", req.category).read("maxConnections", req.maxConnections);
  r.read("headers", headers).read("expectedHash", req.expectedHash);
  r.read("autoStart", req.autoStart).read("totalSize", req.totalSize);
  r.read("acceptRanges", req.acceptRanges).read("source", req.source);
  if (!r.ok()) return false;
  if (headers && !headers->empty()) req.headers = std::make_shared<const StringMap>(*headers);
  return true;
}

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

  std::string cat = req.category;
  if (cat.empty()) cat = CategorizeFile(req.fileName.empty() ? url : req.fileName, "");
  std::string saveDir = req.saveDir;
  if (saveDir.empty()) {
    saveDir = settings.defaultSaveDir;
    if (filesIntoSubfolder(settings, cat)) saveDir = joinPath(saveDir, titleCase(cat));
  }
  (void)makeFolders(saveDir);

  const std::string id = generateTaskID();
  std::string name;
  std::int64_t size = req.totalSize;
  bool ranges = req.acceptRanges;
  if (!req.fileName.empty()) {
    name = SanitizeFileName(req.fileName);
  } else {
    std::stop_source probeStop;  // its own signal: a creator that goes away does not cancel it
    auto probe =
        ProbeURL(probeStop.get_token(), *client_, url, req.headers ? *req.headers : StringMap{});
    if (!probe) {
      name = "download_" + id.substr(0, 6);
    } else {
      name = probe->fileName;
      if (req.totalSize == 0) {
        size = probe->totalSize;
        ranges = probe->acceptRanges;
      }
      if (cat.empty() || cat == category::kGeneral) {
        cat = probe->category;
        if (req.saveDir.empty() && filesIntoSubfolder(settings, cat)) {
          saveDir = joinPath(settings.defaultSaveDir, titleCase(cat));
          (void)makeFolders(saveDir);
        }
      }
    }
  }

  PersistedTaskMeta fresh;
  fresh.id = id;
  fresh.url = url;
  fresh.targetPath = pathClaims_->claimUnique(id, saveDir, name);
  const std::string fileName = baseName(fresh.targetPath);
  fresh.fileName = fileName;
  fresh.saveDir = saveDir;
  fresh.partPath = fresh.targetPath + std::string(kPartFileSuffix);
  fresh.category = cat;
  fresh.totalSize = size;
  fresh.acceptRanges = ranges;
  fresh.maxConnections = chooseConnections(req, size, settings, hardware_);
  fresh.headers = req.headers;
  fresh.expectedHash = trim(req.expectedHash);
  fresh.status =
      (req.autoStart.has_value() && !*req.autoStart) ? TaskStatus::Paused : TaskStatus::Queued;
  fresh.createdAt = static_cast<std::int64_t>(std::time(nullptr));
  auto task = std::make_shared<DownloadTask>(fresh);
  attachCollaborators(*task);
  {
    std::unique_lock lock(mu_);
    tasks_[id] = task;
    taskOrder_.insert(taskOrder_.begin(), id);
  }
  creating.unlock();

  if (!req.source.empty()) {
    task->addLog(loglevel::kInfo, "[브라우저연동] 요청 수신 (" + req.source + "): " + fileName);
  } else {
    task->addLog(loglevel::kInfo, "[대기열등록] 다운로드 큐에 등록됨 (" + fileName + ")");
  }
  saveState();
  scheduleQueue();
  return task->Snapshot();
}

}  // namespace zephyn
