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
  std::shared_lock lock(mu_);
  return record_.status;
}

std::string DownloadTask::url() const {
  std::shared_lock lock(mu_);
  return record_.url;
}

std::string DownloadTask::partPath() const {
  std::shared_lock lock(mu_);
  return partPath_;
}

std::string DownloadTask::metaPath() const {
  std::shared_lock lock(mu_);
  return metaPath_;
}

std::string DownloadTask::heldTarget() const {
  std::shared_lock lock(mu_);
  return record_.status == TaskStatus::Completed ? std::string() : record_.targetPath;
}

void DownloadTask::Start() {
  std::unique_lock lock(mu_);
  if (!isActive(record_.status)) startLocked();
}

bool DownloadTask::startIfQueued() {
  std::unique_lock lock(mu_);
  if (record_.status != TaskStatus::Queued) return false;
  startLocked();
  return true;
}

void DownloadTask::startLocked() {
  cancel_ = std::stop_source();
  done_ = std::make_shared<CompletionSignal>();
  record_.status = TaskStatus::Probing;
  record_.errorMessage.clear();
  startedAt_ = context_.clock->now();
  const std::uint64_t runId = ++runCounter_;
  runsInProgress_.fetch_add(1);
  runThread_ = std::jthread([this, self = weak_from_this().lock(), previous = std::move(runThread_),
                             stop = cancel_.get_token(), done = done_, runId]() mutable {
    // A run never overlaps the one before it, which may still be ending after a pause.
    if (previous.joinable()) previous.join();
    run(stop, runId);
    {
      std::unique_lock lock(mu_);
      logs_.seal();  // read again only when someone looks
    }
    // The run's figures moved without the lock: counted before the run stops counting as in
    // progress, so that a view taken after it holds everything the run left.
    mu_.count();
    runsInProgress_.fetch_sub(1);
    done->close();
    self.reset();  // may drop the last reference; nothing touches the task after this
  });
}

void DownloadTask::Pause() {
  std::stop_source cancel;
  std::shared_ptr<CompletionSignal> done;
  bool resumeStartsOver = false;
  {
    std::unique_lock lock(mu_);
    if (!canBePaused(record_.status)) return;
    cancel = cancel_;
    done = done_;
    // Without ranges the next run asks for the file from its first byte again.
    resumeStartsOver = record_.totalSize != 0 && !record_.acceptRanges;
    record_.status = TaskStatus::Paused;
    closeActivePeriodLocked();
    speedBps_.store(0);
    for (const auto& seg : book_.segments()) {
      seg->speedBps.store(0);
      if (seg->getStatus() == SegmentStatus::Streaming) seg->setStatus(SegmentStatus::Paused);
    }
  }
  cancel.request_stop();
  if (done) (void)done->waitFor(*context_.clock, context_.timings.pauseWaitLimit);
  speedBps_.store(0);  // a tick may have landed between the lock and the signal
  addLog(loglevel::kWarn, say(resumeStartsOver ? Msg::LogPausedStartsOver : Msg::LogPaused));
  saveMetaFile();
  notifyStateChange();
}

bool DownloadTask::requeue() {
  std::unique_lock lock(mu_);
  // A task that is still computing digests is left alone: a second run must not begin while
  // the first one has the file open.
  if (record_.status == TaskStatus::Completed || isActive(record_.status)) return false;
  record_.status = TaskStatus::Queued;
  record_.errorMessage.clear();
  return true;
}

bool DownloadTask::requeueIfStopped() {
  std::unique_lock lock(mu_);
  if (record_.status != TaskStatus::Paused && record_.status != TaskStatus::Error) return false;
  record_.status = TaskStatus::Queued;
  record_.errorMessage.clear();
  return true;
}

bool DownloadTask::enterRunning(std::stop_token stop, std::uint64_t runId) {
  {
    std::unique_lock lock(mu_);
    if (runId != runCounter_ || record_.status != TaskStatus::Probing || stop.stop_requested()) {
      return false;
    }
    (void)makeFolders(record_.saveDir);
    if (record_.targetPath.empty()) record_.targetPath = claimFilesLocked().targetPath;
    const TaskFiles beside = filesBeside(record_.targetPath);
    if (partPath_.empty()) partPath_ = beside.partPath;
    if (metaPath_.empty()) metaPath_ = beside.metaPath;
    record_.status = TaskStatus::Running;
    startedAt_ = context_.clock->now();  // probing is not active time
  }
  notifyStateChange();
  return true;
}

bool DownloadTask::beginVerifying(std::uint64_t runId) {
  {
    std::unique_lock lock(mu_);
    // Paused after the last byte: the file stays at the target and the next run verifies it.
    if (runId != runCounter_ || record_.status != TaskStatus::Running) return false;
    record_.status = TaskStatus::Verifying;
  }
  addLog(loglevel::kInfo, say(Msg::LogVerifying));
  notifyStateChange();
  return true;
}

void DownloadTask::complete() {
  std::string owner;
  std::string target;
  {
    std::unique_lock lock(mu_);
    closeActivePeriodLocked();
    if (record_.totalSize > 0) {
      downloaded_.store(record_.totalSize);
    } else {
      record_.totalSize = downloaded_.load();
    }
    speedBps_.store(0);
    record_.status = TaskStatus::Completed;
    record_.completedAt = context_.clock->unixSeconds();
    owner = record_.id;
    target = record_.targetPath;
  }
  // The finished file now holds its name itself.
  if (context_.pathClaims) context_.pathClaims->release(owner);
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
    std::unique_lock lock(mu_);
    if (runId && (*runId != runCounter_ || !isActive(record_.status))) return false;
    record_.status = TaskStatus::Error;
    record_.errorMessage = message;
    speedBps_.store(0);
    closeActivePeriodLocked();
  }
  addLog(loglevel::kError, say(Msg::LogFailed, {message}));
  saveMetaFile();
  notifyStateChange();
  return true;
}

void DownloadTask::closeActivePeriodLocked() {
  if (!startedAt_) return;
  accumulatedSec_ += std::chrono::duration<double>(context_.clock->now() - *startedAt_).count();
  startedAt_.reset();
}

void DownloadTask::notifyStateChange() {
  if (context_.onStateChange) context_.onStateChange();
}

}  // namespace zephyn
