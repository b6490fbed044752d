/*
 * Turns a live task into copies and back again. Snapshot reads the fields under the shared lock
 * and derives progress, remaining time and average speed; ExportMeta builds the stored form on top
 * of it, and saveMetaFile writes that form to disk. fromStored goes the other way and rebuilds a
 * task with its segments at their stored offsets. The methods that lock mu must be entered without
 * it, so they call one another only between holds.
 */
#include "engine/task.h"

#include <mutex>

#include "base/files.h"

namespace zephyn {
namespace {

// The steady clock keeps the measured time unaffected by changes to the system time.
double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

// The caller must hold mu exclusively. Trimming takes the oldest entries from the front, and as
// many as needed, because fromStored copies a stored log without shortening it.
void DownloadTask::appendLogLocked(std::string_view level, std::string message) {
  logs.push_back(LogEntry{logTimeNow(), std::string(level), std::move(message)});
  if (logs.size() > kMaxLogEntries) {
    logs.erase(logs.begin(), logs.begin() + static_cast<long>(logs.size() - kMaxLogEntries));
  }
}

void DownloadTask::addLog(std::string_view level, std::string message) {
  std::unique_lock lock(mu);
  appendLogLocked(level, std::move(message));
}

TaskSnapshot DownloadTask::Snapshot() const {
  std::shared_lock lock(mu);
  TaskSnapshot s;
  // The counter is an atomic that can move while mu is held, so it is read once and every figure
  // below uses that value. It is capped at a known size: 1050 bytes of 1000 count as 1000.
  std::int64_t done = downloaded.load();
  if (totalSize > 0 && totalSize < done) done = totalSize;
  s.downloaded = done;
  if (totalSize > 0) {
    s.progress = std::min(100.0, static_cast<double>(done) / static_cast<double>(totalSize) * 100);
  } else {
    // With no known size there is no fraction to show, so progress stays 0 until completion.
    s.progress = status == TaskStatus::Completed ? 100 : 0;
  }
  s.speedBps = speedBps.load();
  s.peakSpeedBps = peakSpeedBps.load();
  // An unknown size fails the last test and ends at -1, meaning no estimate. With 250 of 1000
  // bytes done at 250 per second, the result is 3.
  if (status == TaskStatus::Running && s.speedBps > 0 && done < totalSize) {
    s.etaSeconds = (totalSize - done) / s.speedBps;
  } else if (status == TaskStatus::Completed) {
    s.etaSeconds = 0;
  } else {
    s.etaSeconds = -1;
  }
  // Closed periods plus the open one. Up to 0.2 seconds the average is reported as 0, since so
  // short a divisor would inflate it; 3000 bytes in 1.5 seconds give 2000.
  double activeSec = accumulatedSec;
  if (status == TaskStatus::Running && startedAt) activeSec += secondsSince(*startedAt);
  s.avgSpeedBps = (activeSec > 0.2 && done > 0)
                      ? static_cast<std::int64_t>(static_cast<double>(done) / activeSec)
                      : 0;

  s.id = id;
  s.url = url;
  s.finalUrl = finalUrl;
  s.fileName = fileName;
  s.saveDir = saveDir;
  s.targetPath = targetPath;
  s.category = category;
  s.totalSize = totalSize;
  s.status = status;
  s.errorMessage = errorMessage;
  s.acceptRanges = acceptRanges;
  s.maxConnections = maxConnections;
  s.activeWorkers = activeWorkers.load();
  s.dynamicSplits = dynamicSplits;
  s.contentType = contentType;
  s.server = server;
  s.etag = etag;
  s.expectedHash = expectedHash;
  s.checksum = checksum;
  s.createdAt = createdAt;
  s.completedAt = completedAt;
  s.speedHistory = speedHistory;
  s.segments.reserve(segments.size());
  for (const auto& seg : segments) s.segments.push_back(seg->snapshot());
  s.logs = logs;
  return s;
}

PersistedTaskMeta DownloadTask::ExportMeta() const {
  TaskSnapshot s = Snapshot();
  PersistedTaskMeta m;
  m.id = s.id;
  m.url = s.url;
  m.finalUrl = s.finalUrl;
  m.fileName = s.fileName;
  m.saveDir = s.saveDir;
  m.targetPath = s.targetPath;
  m.category = s.category;
  m.totalSize = s.totalSize;
  m.downloaded = s.downloaded;
  m.acceptRanges = s.acceptRanges;
  m.maxConnections = s.maxConnections;
  m.expectedHash = s.expectedHash;
  m.checksum = s.checksum;
  m.contentType = s.contentType;
  m.server = s.server;
  m.etag = s.etag;
  // A restored task has no run behind it, so an active status is stored as Paused.
  m.status = isActive(s.status) ? TaskStatus::Paused : s.status;
  m.errorMessage = s.errorMessage;
  m.createdAt = s.createdAt;
  m.completedAt = s.completedAt;
  m.dynamicSplits = s.dynamicSplits;
  m.peakSpeedBps = s.peakSpeedBps;
  m.segments = std::move(s.segments);
  m.logs = std::move(s.logs);
  // The snapshot lacks these three fields. Snapshot has already released its hold, so this thread
  // never locks mu twice.
  std::shared_lock lock(mu);
  m.partPath = partPath;
  m.headers = headers;
  m.lastModified = lastModified;
  return m;
}

void DownloadTask::saveMetaFile() const {
  std::string path;
  {
    // Only the path is copied under the lock, because ExportMeta takes mu again. A task without a
    // path writes nothing.
    std::shared_lock lock(mu);
    path = metaPath;
  }
  if (path.empty()) return;
  // Replaced whole, so that a crash never leaves half a file behind; every 2 seconds is too often
  // to flush to the device.
  (void)writeFileAtomic(path, encodeIndented(toJson(ExportMeta())), kPrivateFileMode,
                        /*flushToDevice=*/false);
}

std::shared_ptr<DownloadTask> DownloadTask::fromStored(const PersistedTaskMeta& m) {
  // No lock is needed while no other thread can see the new task.
  auto task = std::make_shared<DownloadTask>();
  task->id = m.id;
  task->url = m.url;
  task->finalUrl = m.finalUrl;
  task->fileName = m.fileName;
  task->saveDir = m.saveDir;
  task->targetPath = m.targetPath;
  task->partPath = m.partPath;
  task->metaPath = m.targetPath.empty() ? "" : m.targetPath + std::string(kMetaFileSuffix);
  task->category = m.category;
  task->totalSize = m.totalSize;
  task->acceptRanges = m.acceptRanges;
  task->maxConnections = m.maxConnections;
  task->headers = m.headers;
  task->expectedHash = m.expectedHash;
  task->checksum = m.checksum;
  task->contentType = m.contentType;
  task->server = m.server;
  task->etag = m.etag;
  task->lastModified = m.lastModified;
  task->status = m.status;
  task->errorMessage = m.errorMessage;
  task->createdAt = m.createdAt;
  task->completedAt = m.completedAt;
  task->dynamicSplits = m.dynamicSplits;
  task->logs = m.logs;
  task->downloaded.store(m.downloaded);
  task->peakSpeedBps.store(m.peakSpeedBps);
  for (const SegmentSnapshot& s : m.segments) {
    task->segments.push_back(std::make_shared<SegmentState>(s.id, s.start, s.current, s.end,
                                                            s.status, s.generation, s.retries));
  }
  return task;
}

}  // namespace zephyn
