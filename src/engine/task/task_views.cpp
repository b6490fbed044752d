// A task as it is built from its stored form, and its views: the log, the snapshot the API shows,
// the stored form and the metadata file.
#include "engine/task/task.h"

#include <algorithm>
#include <mutex>

#include "base/files.h"
#include "engine/store/state_form.h"
#include "net/url.h"

namespace zephyn {
namespace {

std::string metaPathFor(const std::string& targetPath) {
  return targetPath.empty() ? "" : targetPath + std::string(kMetaFileSuffix);
}

}  // namespace

DownloadTask::DownloadTask(const PersistedTaskMeta& stored)
    : record(stored),
      partPath(stored.partPath),
      metaPath(metaPathFor(stored.targetPath)),
      headers(stored.headers),
      lastModified(stored.lastModified),
      logs(stored.logs),
      downloaded(stored.downloaded),
      peakSpeedBps(stored.peakSpeedBps) {
  // Lines written before passwords were masked in logs.
  if (std::ranges::any_of(stored.logs, [](const LogEntry& e) {
        return e.message.find('@') != std::string::npos;
      })) {
    std::vector<LogEntry> masked = stored.logs;
    for (LogEntry& e : masked) e.message = maskUrlPasswords(e.message);
    logs = masked;
  }
  logs.seal();
  for (const SegmentSnapshot& s : stored.segments) {
    segments.push_back(std::make_shared<SegmentState>(s.id, s.start, s.current, s.end, s.status,
                                                      s.generation, s.retries));
  }
}

void DownloadTask::appendLogLocked(std::string_view level, std::string message) {
  // A log line may quote an address, and logs are shown and stored.
  logs.append(
      LogEntry{logTimeText(clock->wallNow()), std::string(level), maskUrlPasswords(message)});
  logs.keepNewest(kMaxLogEntries);
}

void DownloadTask::addLog(std::string_view level, std::string message) {
  std::unique_lock lock(mu);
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
  std::shared_lock lock(mu);
  TaskSnapshot s;
  static_cast<TaskRecord&>(s) = record;
  const std::int64_t total = record.totalSize;
  std::int64_t done = downloaded.load();
  if (total > 0 && total < done) done = total;
  s.downloaded = done;
  if (total > 0) {
    s.progress = std::min(100.0, static_cast<double>(done) / static_cast<double>(total) * 100);
  } else {
    s.progress = record.status == TaskStatus::Completed ? 100 : 0;
  }
  s.speedBps = speedBps.load();
  s.peakSpeedBps = peakSpeedBps.load();
  if (record.status == TaskStatus::Running && s.speedBps > 0 && done < total) {
    s.etaSeconds = (total - done) / s.speedBps;
  } else if (record.status == TaskStatus::Completed) {
    s.etaSeconds = 0;
  } else {
    s.etaSeconds = -1;
  }
  double activeSec = accumulatedSec;
  if (record.status == TaskStatus::Running && startedAt) {
    activeSec += std::chrono::duration<double>(clock->now() - *startedAt).count();
  }
  s.avgSpeedBps = (activeSec > 0.2 && done > 0)
                      ? static_cast<std::int64_t>(static_cast<double>(done) / activeSec)
                      : 0;
  s.activeWorkers = activeWorkers.load();
  s.speedHistory = speedHistory;
  s.segments.reserve(segments.size());
  for (const auto& seg : segments) s.segments.push_back(seg->snapshot());
  if (withLogs) s.logs = logs.entries();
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
    std::shared_lock lock(mu);
    m.partPath = partPath;
    m.headers = headers;
    m.lastModified = lastModified;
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
    std::shared_lock lock(mu);
    path = metaPath;
  }
  if (path.empty()) return;
  // Another program's file there is left alone.
  if (pathExists(path) && !ownsMetaFileAt(path)) return;
  // Replaced whole, so that a crash never leaves half a file behind; every 2 seconds is too often
  // to flush to the device.
  if (writeFileAtomic(path, encodeIndented(stateForm::toJson(ExportMeta())), kPrivateFileMode,
                      /*flushToDevice=*/false)) {
    const std::optional<FileIdentity> written = regularFileIdentity(path);
    std::unique_lock lock(mu);
    metaIdentity_ = written;
  }
}

bool DownloadTask::ownsMetaFileAt(const std::string& path) const {
  std::shared_lock lock(mu);
  return ownsMetaFileAtLocked(path);
}

bool DownloadTask::ownsMetaFileAtLocked(const std::string& path) const {
  if (path.empty()) return false;
  const std::optional<FileIdentity> there = regularFileIdentity(path);
  if (!there) return false;
  if (metaIdentity_ == there) return true;
  // One that an earlier process wrote holds this task's record. A small local file: read under
  // the lock rather than let the answer go stale.
  auto text = readFile(path);
  if (!text) return false;
  auto meta = decodeFirstValue(*text);
  return meta && meta->is_object() && meta->contains("id") && (*meta)["id"].is_string() &&
         (*meta)["id"].get<std::string>() == record.id;
}

}  // namespace zephyn
