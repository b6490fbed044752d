// A task's life cycle: every change of its status happens here, in the task's own methods.
//
//   queued --Start--> probing --> running --> verifying --> completed
//      ^                 |           |
//      |                 +-----------+--> paused (Pause) / error (a failed run, fail)
//      +-- requeue (a resume request) from paused, error or queued
#include <mutex>

#include "base/files.h"
#include "base/messages.h"
#include "engine/task/task.h"

namespace zephyn {

DownloadTask::~DownloadTask() {
  cancel_.request_stop();
  if (runThread_.joinable()) {
    // The last reference may go on the run's own thread, which ends right after this.
    if (runThread_.get_id() == std::this_thread::get_id()) {
      runThread_.detach();
    } else {
      runThread_.join();
    }
  }
}

TaskStatus DownloadTask::status() const {
  std::shared_lock lock(mu);
  return record.status;
}

void DownloadTask::Start() {
  std::unique_lock lock(mu);
  if (!isActive(record.status)) startLocked();
}

bool DownloadTask::startIfQueued() {
  std::unique_lock lock(mu);
  if (record.status != TaskStatus::Queued) return false;
  startLocked();
  return true;
}

void DownloadTask::startLocked() {
  cancel_ = std::stop_source();
  done_ = std::make_shared<CompletionSignal>();
  record.status = TaskStatus::Probing;
  record.errorMessage.clear();
  startedAt = clock->now();
  const std::uint64_t runId = ++runCounter_;
  runsInProgress.fetch_add(1);
  runThread_ = std::jthread([this, self = weak_from_this().lock(), previous = std::move(runThread_),
                             stop = cancel_.get_token(), done = done_, runId]() mutable {
    // A run never overlaps the one before it, which may still be ending after a pause.
    if (previous.joinable()) previous.join();
    run(stop, runId);
    {
      std::unique_lock lock(mu);
      logs.seal();  // read again only when someone looks
    }
    // The run's figures moved without the lock: counted before the run stops counting as in
    // progress, so that a view taken after it holds everything the run left.
    countChange();
    runsInProgress.fetch_sub(1);
    done->close();
    self.reset();  // may drop the last reference; nothing touches the task after this
  });
}

void DownloadTask::Pause() {
  std::stop_source cancel;
  std::shared_ptr<CompletionSignal> done;
  bool resumeStartsOver = false;
  {
    std::unique_lock lock(mu);
    if (!canBePaused(record.status)) return;
    cancel = cancel_;
    done = done_;
    // Without ranges the next run asks for the file from its first byte again.
    resumeStartsOver = record.totalSize != 0 && !record.acceptRanges;
    record.status = TaskStatus::Paused;
    closeActivePeriodLocked();
    speedBps.store(0);
    for (const auto& seg : segments) {
      seg->speedBps.store(0);
      if (seg->getStatus() == SegmentStatus::Streaming) seg->setStatus(SegmentStatus::Paused);
    }
  }
  cancel.request_stop();
  if (done) (void)done->waitFor(*clock, timings.pauseWaitLimit);
  speedBps.store(0);  // a tick may have landed between the lock and the signal
  addLog(loglevel::kWarn, say(resumeStartsOver ? Msg::LogPausedStartsOver : Msg::LogPaused));
  saveMetaFile();
  notifyStateChange();
}

bool DownloadTask::requeue() {
  std::unique_lock lock(mu);
  // A task that is still computing digests is left alone: a second run must not begin while
  // the first one has the file open.
  if (record.status == TaskStatus::Completed || isActive(record.status)) return false;
  record.status = TaskStatus::Queued;
  record.errorMessage.clear();
  return true;
}

bool DownloadTask::requeueIfStopped() {
  std::unique_lock lock(mu);
  if (record.status != TaskStatus::Paused && record.status != TaskStatus::Error) return false;
  record.status = TaskStatus::Queued;
  record.errorMessage.clear();
  return true;
}

bool DownloadTask::enterRunning(std::stop_token stop, std::uint64_t runId) {
  {
    std::unique_lock lock(mu);
    if (runId != runCounter_ || record.status != TaskStatus::Probing || stop.stop_requested()) {
      return false;
    }
    (void)makeFolders(record.saveDir);
    if (record.targetPath.empty()) record.targetPath = claimFilesLocked().targetPath;
    const TaskFiles beside = filesBeside(record.targetPath);
    if (partPath.empty()) partPath = beside.partPath;
    if (metaPath.empty()) metaPath = beside.metaPath;
    record.status = TaskStatus::Running;
    startedAt = clock->now();  // probing is not active time
  }
  notifyStateChange();
  return true;
}

bool DownloadTask::beginVerifying(std::uint64_t runId) {
  {
    std::unique_lock lock(mu);
    // Paused after the last byte: the file stays at the target and the next run verifies it.
    if (runId != runCounter_ || record.status != TaskStatus::Running) return false;
    record.status = TaskStatus::Verifying;
  }
  addLog(loglevel::kInfo, say(Msg::LogVerifying));
  notifyStateChange();
  return true;
}

void DownloadTask::complete() {
  std::string owner;
  std::string target;
  {
    std::unique_lock lock(mu);
    closeActivePeriodLocked();
    if (record.totalSize > 0) {
      downloaded.store(record.totalSize);
    } else {
      record.totalSize = downloaded.load();
    }
    speedBps.store(0);
    record.status = TaskStatus::Completed;
    record.completedAt = clock->unixSeconds();
    owner = record.id;
    target = record.targetPath;
  }
  // The finished file now holds its name itself.
  if (pathClaims) pathClaims->release(owner);
  addLog(loglevel::kSuccess, say(Msg::LogCompleted, {target}));
  notifyStateChange();
}

void DownloadTask::fail(std::string message) {
  (void)failUnlessSuperseded(std::nullopt, message);
}

// A run that has been paused (or superseded) meanwhile leaves the status alone.
bool DownloadTask::failRun(std::uint64_t runId, std::string message) {
  return failUnlessSuperseded(runId, std::move(message));
}

bool DownloadTask::failUnlessSuperseded(std::optional<std::uint64_t> runId, std::string message) {
  {
    std::unique_lock lock(mu);
    if (runId && (*runId != runCounter_ || !isActive(record.status))) return false;
    record.status = TaskStatus::Error;
    record.errorMessage = message;
    speedBps.store(0);
    closeActivePeriodLocked();
  }
  addLog(loglevel::kError, say(Msg::LogFailed, {message}));
  saveMetaFile();
  notifyStateChange();
  return true;
}

void DownloadTask::closeActivePeriodLocked() {
  if (!startedAt) return;
  accumulatedSec += std::chrono::duration<double>(clock->now() - *startedAt).count();
  startedAt.reset();
}

void DownloadTask::notifyStateChange() {
  if (onStateChange) onStateChange();
}

}  // namespace zephyn
