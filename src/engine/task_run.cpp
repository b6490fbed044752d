// A task's run from "probing" to "completed": the probe, the segment plan, the workers, the
// restarts and the digests; and the commands that start, pause and fail a run. Its files, the
// part file and the final move, are in task_files.cpp.
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "base/files.h"
#include "engine/checksums.h"
#include "engine/log_text.h"
#include "engine/probe.h"
#include "engine/segment_plan.h"
#include "engine/task.h"

namespace zephyn {
namespace {

inline constexpr std::size_t kMaxQueuedSegmentErrors = 64;
// Full restarts a run makes when the resource changes under it; after that it takes the whole
// resource over one connection, which always yields one consistent version.
inline constexpr int kMaxChangeRestartsPerRun = 2;
// Times a run fetches lost ranges again after another program damaged its part file.
inline constexpr int kMaxPartFileRecoveriesPerRun = 3;

// The ticker of one transfer phase: started with it, stopped and joined when it ends.
class ScopedTicker {
 public:
  ScopedTicker(DownloadTask& task, std::stop_token runStop) : stop_(std::move(runStop)) {
    thread_ = std::jthread([&task, t = stop_.token()] { task.runTelemetryTicker(t); });
  }
  ~ScopedTicker() { stop(); }
  void stop() {
    stop_.requestStop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  ChildStopSource stop_;
  std::jthread thread_;
};

}  // namespace

// Failures of the workers, kept for the run to report once all have ended.
class DownloadTask::SegmentErrors {
 public:
  void add(Error e) {
    std::lock_guard lock(mu_);
    if (errors_.size() < kMaxQueuedSegmentErrors) errors_.push_back(std::move(e));
  }
  std::optional<Error> first() {
    std::lock_guard lock(mu_);
    if (errors_.empty()) return std::nullopt;
    return errors_.front();
  }

 private:
  std::mutex mu_;
  std::vector<Error> errors_;
};

std::chrono::milliseconds retryDelay(const TransferTimings& timings, int retry) {
  return std::min(timings.retryDelayUnit * (retry * retry), timings.retryDelayCap);
}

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

void DownloadTask::closeActivePeriodLocked() {
  if (!startedAt) return;
  accumulatedSec +=
      std::chrono::duration<double>(std::chrono::steady_clock::now() - *startedAt).count();
  startedAt.reset();
}

std::string DownloadTask::claimTargetPathLocked() {
  return pathClaims ? pathClaims->claimUnique(record.id, record.saveDir, record.fileName)
                    : resolveUniqueFilePath(record.saveDir, record.fileName);
}

void DownloadTask::notifyStateChange() {
  if (onStateChange) onStateChange();
}

void DownloadTask::Start() {
  std::unique_lock lock(mu);
  if (isActive(record.status)) return;
  cancel_ = std::stop_source();
  done_ = std::make_shared<CompletionSignal>();
  record.status = TaskStatus::Probing;
  record.errorMessage.clear();
  startedAt = std::chrono::steady_clock::now();
  const std::uint64_t runId = ++runCounter_;
  runThread_ = std::jthread([this, self = weak_from_this().lock(), previous = std::move(runThread_),
                             stop = cancel_.get_token(), done = done_, runId]() mutable {
    // A run never overlaps the one before it, which may still be ending after a pause.
    if (previous.joinable()) previous.join();
    run(stop, runId);
    done->close();
    self.reset();  // may drop the last reference; nothing touches the task after this
  });
}

void DownloadTask::Pause() {
  std::stop_source cancel;
  std::shared_ptr<CompletionSignal> done;
  {
    std::unique_lock lock(mu);
    if (!canBePaused(record.status)) return;
    cancel = cancel_;
    done = done_;
    record.status = TaskStatus::Paused;
    closeActivePeriodLocked();
    speedBps.store(0);
    for (const auto& seg : segments) {
      seg->speedBps.store(0);
      if (seg->getStatus() == SegmentStatus::Streaming) seg->setStatus(SegmentStatus::Paused);
    }
  }
  cancel.request_stop();
  if (done) (void)done->waitFor(timings.pauseWaitLimit);
  speedBps.store(0);  // a tick may have landed between the lock and the signal
  addLog(loglevel::kWarn,
         "[일시정지] 다운로드가 일시정지되었습니다. (세그먼트 오프셋 안전 저장됨)");
  saveMetaFile();
  notifyStateChange();
}

TaskStatus DownloadTask::status() const {
  std::shared_lock lock(mu);
  return record.status;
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
  addLog(loglevel::kError, "[오류] " + message);
  saveMetaFile();
  notifyStateChange();
  return true;
}

void DownloadTask::run(std::stop_token stop, std::uint64_t runId) {
  bool probeNeeded = false;
  {
    std::shared_lock lock(mu);
    probeNeeded = record.totalSize == 0 && segments.empty();
  }
  if (probeNeeded && !probeAndApply(stop, runId, /*choosePaths=*/true)) return;
  if (!enterRunning(stop, runId)) return;

  int changeRestarts = 0;
  int partFileRecoveries = 0;
  std::optional<PartFile> part;  // kept across restarts: it is this run's own file
  for (;;) {
    PhaseEnd end = transferPhase(stop, runId, part);
    if (end == PhaseEnd::Finished) end = finishFile(runId, *part);
    if (end == PhaseEnd::Stopped) return;
    if (end != PhaseEnd::Restart) break;

    TransferRestart reason = pendingRestart_.load();
    if (reason == TransferRestart::PartFileShortened || reason == TransferRestart::PartFileGone) {
      if (partFileRecoveries++ >= kMaxPartFileRecoveriesPerRun) {
        failRun(runId,
                "임시 파일이 다운로드 중에 계속 잘리거나 바뀌어 중단합니다: " + part->path());
        return;
      }
      recoverPartFile(reason, part);
      continue;
    }
    if (reason == TransferRestart::ResourceChanged &&
        changeRestarts++ >= kMaxChangeRestartsPerRun) {
      reason = TransferRestart::RangesIgnored;
    }
    resetForRestart(reason, *part);
    if (reason == TransferRestart::ResourceChanged) {
      addLog(loglevel::kWarn, "[재시작] 서버의 파일이 변경되어 처음부터 다시 받습니다.");
      if (!probeAndApply(stop, runId, /*choosePaths=*/false)) return;
    } else {
      addLog(loglevel::kWarn,
             "[단일연결] 서버가 요청한 범위를 지키지 않아 하나의 연결로 처음부터 다시 받습니다.");
    }
  }
  verifyAndComplete(runId);
}

bool DownloadTask::probeAndApply(std::stop_token stop, std::uint64_t runId, bool choosePaths) {
  std::string address;
  SharedHeaders extra;
  {
    std::shared_lock lock(mu);
    address = record.url;
    extra = headers;
  }
  addLog(loglevel::kInfo, "[프로빙] 원격 서버 메타데이터 및 Range 지원 확인 중: " + address);
  static const StringMap kNoHeaders;
  auto probe = ProbeURL(stop, *client, address, extra ? *extra : kNoHeaders);
  if (!probe) {
    if (probe.error().isCancellation() || stop.stop_requested()) return false;
    failRun(runId, "서버 연결 실패: " + probe.error().message());
    return false;
  }
  // A pause that arrived while the answer was on its way still stops the run here.
  if (stop.stop_requested()) return false;
  {
    std::unique_lock lock(mu);
    record.finalUrl = probe->finalUrl;
    if (record.fileName.empty() || record.fileName.starts_with("download_"))
      record.fileName = probe->fileName;
    if (record.category.empty() || record.category == "general") record.category = probe->category;
    record.totalSize = probe->totalSize;
    record.acceptRanges = probe->acceptRanges;
    record.contentType = probe->contentType;
    record.server = probe->server;
    record.etag = probe->etag;
    lastModified = probe->lastModified;
    (void)makeFolders(record.saveDir);
    if (choosePaths) {
      record.targetPath = claimTargetPathLocked();
      partPath = record.targetPath + std::string(kPartFileSuffix);
      metaPath = record.targetPath + std::string(kMetaFileSuffix);
    }
  }
  addLog(loglevel::kInfo,
         fmt::format("[분석완료] 크기={}, 멀티 세그먼트(Range)={}, 서버={}",
                     formatBytesSimple(probe->totalSize), probe->acceptRanges ? "true" : "false",
                     nonEmpty(probe->server, "CDN")));
  return true;
}

bool DownloadTask::enterRunning(std::stop_token stop, std::uint64_t runId) {
  {
    std::unique_lock lock(mu);
    if (runId != runCounter_ || record.status != TaskStatus::Probing || stop.stop_requested()) {
      return false;
    }
    (void)makeFolders(record.saveDir);
    if (record.targetPath.empty()) record.targetPath = claimTargetPathLocked();
    if (partPath.empty()) partPath = record.targetPath + std::string(kPartFileSuffix);
    if (metaPath.empty()) metaPath = record.targetPath + std::string(kMetaFileSuffix);
    record.status = TaskStatus::Running;
    startedAt = std::chrono::steady_clock::now();  // probing is not active time
  }
  notifyStateChange();
  return true;
}

DownloadTask::PhaseEnd DownloadTask::transferPhase(std::stop_token stop, std::uint64_t runId,
                                                   std::optional<PartFile>& part) {
  pendingRestart_.store(TransferRestart::None);
  bool roomChecked = false;
  if (!part) {
    if (finishedAtTarget()) return PhaseEnd::AlreadyAtTarget;
    bool fresh = false;
    std::int64_t size = 0;
    {
      std::shared_lock lock(mu);
      fresh = segments.empty();
      size = record.totalSize;
    }
    // Before the part file exists: a download that cannot fit leaves nothing behind.
    if (fresh && !ensureRoomFor(runId, size)) return PhaseEnd::Stopped;
    roomChecked = fresh;
    if (!openPartFile(runId, part)) return PhaseEnd::Stopped;
  }

  SegmentList plan;
  bool fresh = false;
  bool ranges = false;
  std::int64_t size = 0;
  {
    std::unique_lock lock(mu);
    fresh = planLocked(*part);
    plan = segments;
    ranges = record.acceptRanges;
    size = record.totalSize;
  }
  // On a resume only the bytes still to fetch need room.
  if (!roomChecked && !ensureRoomFor(runId, size > 0 ? size - downloaded.load() : 0)) {
    return PhaseEnd::Stopped;
  }
  if (fresh) {
    // Every worker then writes at its own offset into a file of the final size.
    if (ranges && size > 0) (void)part->setLength(size);
    // Segments in the stored form tell a restart after a crash that the part file is this
    // task's own, to be resumed.
    persist();
  }
  if (size > 0) part->setWriteLimit(size);
  addLog(loglevel::kInfo,
         fmt::format("[가속시작] {}개 병렬 세그먼트 엔진 가동 (Dynamic Work-Stealing 활성화)",
                     plan.size()));

  ScopedTicker ticker(*this, stop);
  ChildStopSource transfer(stop);
  SegmentErrors errors;
  {
    std::vector<std::jthread> workers;
    for (const auto& seg : plan) {
      if (seg->isFinished()) {
        seg->setStatus(SegmentStatus::Completed);
        continue;
      }
      activeWorkers.fetch_add(1);
      workers.emplace_back([this, &transfer, &part, &errors, seg] {
        runSegmentWorker(transfer, *part, errors, seg);
      });
    }
  }  // every worker has ended, also those that took over split work
  ticker.stop();

  if (stop.stop_requested()) return PhaseEnd::Stopped;
  const TransferRestart restart = pendingRestart_.load();
  // Lost bytes come first: they may be what made other segments fail.
  if (restart == TransferRestart::PartFileShortened || restart == TransferRestart::PartFileGone) {
    return PhaseEnd::Restart;
  }
  if (auto error = errors.first()) {
    failRun(runId, "세그먼트 다운로드 오류: " + error->message());
    return PhaseEnd::Stopped;
  }
  if (restart != TransferRestart::None) return PhaseEnd::Restart;
  return PhaseEnd::Finished;
}

bool DownloadTask::planLocked(const PartFile& part) {
  if (!segments.empty()) {
    // A missing or shortened part file holds fewer bytes than the offsets claim.
    const std::int64_t length = part.length().value_or(0);
    downloaded.store(prepareResumedSegments(segments, record.acceptRanges, length));
    return false;
  }
  segments = planSegments(record.totalSize, record.acceptRanges, record.maxConnections);
  return true;
}

void DownloadTask::runSegmentWorker(ChildStopSource& transfer, const PartFile& part,
                                    SegmentErrors& errors, std::shared_ptr<SegmentState> first) {
  const std::stop_token stop = transfer.token();
  std::shared_ptr<SegmentState> seg = first;
  while (seg) {
    Status done = downloadSegment(stop, part, *seg);
    seg->speedBps.store(0);
    if (!done) {
      if (pendingRestart_.load() != TransferRestart::None) {
        transfer.requestStop();  // the others' bytes would be of no use either
      } else if (!done.error().isCancellation()) {
        seg->setStatus(SegmentStatus::Error);
        errors.add(done.error());
      }
      break;
    }
    seg->setStatus(SegmentStatus::Completed);
    if (stop.stop_requested()) break;
    seg = tryStealSegmentWork();
  }
  activeWorkers.fetch_sub(1);
}

void DownloadTask::resetForRestart(TransferRestart reason, const PartFile& part) {
  {
    std::unique_lock lock(mu);
    segments.clear();
    downloaded.store(0);
    record.acceptRanges = false;
    if (reason == TransferRestart::ResourceChanged) {
      record.totalSize = 0;
      record.etag.clear();
      lastModified.clear();
    }
  }
  // After the offsets, so that no saved offset ever claims bytes the file no longer has.
  (void)part.setLength(0);
}

void DownloadTask::verifyAndComplete(std::uint64_t runId) {
  std::string meta;
  {
    std::shared_lock lock(mu);
    meta = metaPath;
  }
  removeFileQuietly(meta);
  reachFinishPoint(FinishPoint::MetaRemoved);

  std::string expected;
  std::string target;
  {
    std::unique_lock lock(mu);
    // Paused after the last byte: the file stays at the target and the next run verifies it.
    if (runId != runCounter_ || record.status != TaskStatus::Running) return;
    record.status = TaskStatus::Verifying;
    expected = record.expectedHash;
    target = record.targetPath;
  }
  addLog(loglevel::kInfo, "[검증] 무결성 해시(SHA-256 / MD5) 고속 스트리밍 검증 중...");
  notifyStateChange();

  if (auto sums = ComputeFileChecksums(target, expected)) {
    {
      std::unique_lock lock(mu);
      record.checksum = *sums;
    }
    if (!sums->verified) {
      addLog(loglevel::kInfo, "[SHA-256] " + sums->sha256);
    } else if (*sums->verified) {
      addLog(loglevel::kSuccess, fmt::format("[검증완료] 해시 일치 검증 성공! SHA-256: {}...",
                                             sums->sha256.substr(0, 16)));
    } else {
      addLog(loglevel::kError, "[경고] 해시 불일치! 계산된 SHA-256: " + sums->sha256);
    }
  }

  std::string owner;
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
    record.completedAt = static_cast<std::int64_t>(std::time(nullptr));
    owner = record.id;
  }
  // The finished file now holds its name itself.
  if (pathClaims) pathClaims->release(owner);
  addLog(loglevel::kSuccess, "[완료] 다운로드 완료! 저장 위치: " + target);
  notifyStateChange();
}

}  // namespace zephyn
