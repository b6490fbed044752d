// A task as it is built from its stored form, and its views: the log, the snapshot the API shows,
// the stored form and the metadata file.
#include "engine/task/task.h"

#include <algorithm>
#include <mutex>

#include "base/files.h"
#include "engine/store/state_form.h"
#include "engine/task/task_figures.h"
#include "net/url.h"

namespace zephyn {
namespace {

std::string metaPathFor(const std::string& targetPath) {
  return targetPath.empty() ? "" : targetPath + std::string(kMetaFileSuffix);
}

}  // namespace

DownloadTask::DownloadTask(const PersistedTaskMeta& stored, TaskContext context)
    : id_(stored.id),
      createdAt_(stored.createdAt),
      context_(std::move(context)),
      record_(stored),
      partPath_(stored.partPath),
      metaPath_(metaPathFor(stored.targetPath)),
      headers_(stored.headers),
      lastModified_(stored.lastModified),
      book_(stored.segments),
      logs_(stored.logs),
      downloaded_(stored.downloaded),
      peakSpeedBps_(stored.peakSpeedBps) {
  // Lines written before passwords were masked in logs.
  if (std::ranges::any_of(stored.logs, [](const LogEntry& e) {
        return e.message.find('@') != std::string::npos;
      })) {
    std::vector<LogEntry> masked = stored.logs;
    for (LogEntry& e : masked) e.message = maskUrlPasswords(e.message);
    logs_ = masked;
  }
  logs_.seal();
}

void DownloadTask::appendLogLocked(std::string_view level, std::string message) {
  // A log line may quote an address, and logs_ are shown and stored.
  logs_.append(LogEntry{logTimeText(context_.clock->wallNow()), std::string(level),
                        maskUrlPasswords(message)});
  logs_.keepNewest(kMaxLogEntries);
}

void DownloadTask::addLog(std::string_view level, std::string message) {
  std::unique_lock lock(mu_);
  appendLogLocked(level, std::move(message));
}

TaskSnapshot DownloadTask::Snapshot(bool withLogs) const {
  TaskSnapshot s = snapshotAsIs(withLogs);
  // Every view shows an address's password masked; only the stored form keeps it, so that a
  // resume still authenticates.
  s.url = maskUrlPasswords(s.url);
  s.finalUrl = maskUrlPasswords(s.finalUrl);
  s.errorMessage = maskUrlPasswords(s.errorMessage);
  return s;
}

TaskSnapshot DownloadTask::snapshotAsIs(bool withLogs) const {
  std::shared_lock lock(mu_);
  TaskSnapshot s;
  static_cast<TaskRecord&>(s) = record_;
  s.speedBps = speedBps_.load();
  s.peakSpeedBps = peakSpeedBps_.load();
  double activeSec = accumulatedSec_;
  if (record_.status == TaskStatus::Running && startedAt_) {
    activeSec += std::chrono::duration<double>(context_.clock->now() - *startedAt_).count();
  }
  const TaskFigures figures =
      taskFigures(record_.status, record_.totalSize, downloaded_.load(), s.speedBps, activeSec);
  s.downloaded = figures.downloaded;
  s.progress = figures.progress;
  s.etaSeconds = figures.etaSeconds;
  s.avgSpeedBps = figures.avgSpeedBps;
  s.activeWorkers = activeWorkers_.load();
  s.speedHistory = speedHistory_;
  s.segments = book_.snapshots();
  if (withLogs) s.logs = logs_.entries();
  return s;
}

PersistedTaskMeta DownloadTask::ExportMeta() const {
  TaskSnapshot s = snapshotAsIs(/*withLogs=*/true);
  PersistedTaskMeta m;
  static_cast<TaskRecord&>(m) = std::move(static_cast<TaskRecord&>(s));
  if (isActive(m.status)) m.status = TaskStatus::Paused;
  m.downloaded = s.downloaded;
  m.peakSpeedBps = s.peakSpeedBps;
  m.segments = std::move(s.segments);
  m.logs = std::move(s.logs);
  std::shared_ptr<const PartFileFlush> flush;
  {
    std::shared_lock lock(mu_);
    m.partPath = partPath_;
    m.headers = headers_;
    m.lastModified = lastModified_;
    flush = partFlush_;
  }
  // After the offsets were read: what they claim was written before, and is on the device once
  // this returns, so a stored form never claims bytes a power loss would take.
  if (flush) flush->flush();
  return m;
}

void DownloadTask::saveMetaFile() const {
  std::string path;
  {
    std::shared_lock lock(mu_);
    path = metaPath_;
  }
  if (path.empty()) return;
  // Another program's file there is left alone.
  if (pathExists(path) && !ownsMetaFileAt(path)) return;
  // Replaced whole, so that a crash never leaves half a file behind; every 2 seconds is too often
  // to flush to the device.
  if (writeFileAtomic(path, encodeIndented(stateForm::toJson(ExportMeta())), kPrivateFileMode,
                      /*flushToDevice=*/false)) {
    const std::optional<FileIdentity> written = regularFileIdentity(path);
    std::unique_lock lock(mu_);
    metaIdentity_ = written;
  }
}

bool DownloadTask::ownsMetaFileAt(const std::string& path) const {
  std::shared_lock lock(mu_);
  return ownsMetaFileAtLocked(path);
}

bool DownloadTask::ownsMetaFileAtLocked(const std::string& path) const {
  if (path.empty()) return false;
  const std::optional<FileIdentity> there = regularFileIdentity(path);
  if (!there) return false;
  if (metaIdentity_ == there) return true;
  // One that an earlier process wrote holds this task's record_. A small local file: read under
  // the lock rather than let the answer go stale.
  auto text = readFile(path);
  if (!text) return false;
  auto meta = decodeFirstValue(*text);
  return meta && meta->is_object() && meta->contains("id") && (*meta)["id"].is_string() &&
         (*meta)["id"].get<std::string>() == record_.id;
}

void DownloadTask::recordSpeed(std::int64_t smoothed) {
  speedBps_.store(smoothed);
  if (peakSpeedBps_.load() < smoothed) peakSpeedBps_.store(smoothed);
  std::unique_lock lock(mu_);
  speedHistory_.push_back(smoothed);
  if (speedHistory_.size() > kSpeedHistoryLength) {
    speedHistory_.erase(speedHistory_.begin(),
                        speedHistory_.end() - static_cast<long>(kSpeedHistoryLength));
  }
}

}  // namespace zephyn
