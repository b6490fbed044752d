// A task's run from "probing" to "completed": the probe, the segment plan, the workers, the
// restarts and the digests. Its files (the part file and the final move) are in task_files.cpp;
// the status changes it asks for in task_lifecycle.cpp.
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "base/files.h"
#include "base/messages.h"
#include "engine/digest/digest_follower.h"
#include "engine/digest/file_digests.h"
#include "engine/probe.h"
#include "engine/task/log_text.h"
#include "engine/task/task.h"
#include "engine/transfer/connection_count.h"
#include "engine/transfer/segment_plan.h"
#include "engine/transfer/stall_watch.h"

namespace zephyn {
namespace {

inline constexpr std::size_t kMaxQueuedSegmentErrors = 64;
// Full restarts a run makes when the resource changes under it; after that it takes the whole
// resource over one connection, which always yields one consistent version.
inline constexpr int kMaxChangeRestartsPerRun = 2;
// Times a run fetches lost ranges again after another program damaged its part file.
inline constexpr int kMaxPartFileRecoveriesPerRun = 3;

// A thread of one transfer phase (the ticker, the stall watch): started with it, stopped and
// joined when it ends.
class PhaseThread {
 public:
  PhaseThread(std::stop_token runStop, std::function<void(std::stop_token)> body)
      : stop_(std::move(runStop)) {
    thread_ = std::jthread([body = std::move(body), t = stop_.token()] { body(t); });
  }
  ~PhaseThread() { stop(); }
  void stop() {
    stop_.requestStop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  ChildStopSource stop_;
  std::jthread thread_;
};

// The data of the run's part file reaches the device before the run ends: metadata written
// after a pause then claims nothing the device does not hold.
class FlushAtRunEnd {
 public:
  explicit FlushAtRunEnd(std::function<void()> flush) : flush_(std::move(flush)) {}
  ~FlushAtRunEnd() { flush_(); }
  FlushAtRunEnd(const FlushAtRunEnd&) = delete;
  FlushAtRunEnd& operator=(const FlushAtRunEnd&) = delete;

 private:
  std::function<void()> flush_;
};

// Damage to the part file outranks a change of the resource, which outranks ignored ranges.
int restartRank(TransferRestart r) {
  switch (r) {
    case TransferRestart::PartFileGone:
      return 4;
    case TransferRestart::PartFileShortened:
      return 3;
    case TransferRestart::ResourceChanged:
      return 2;
    case TransferRestart::RangesIgnored:
      return 1;
    case TransferRestart::None:
      break;
  }
  return 0;
}

// Names the digest of the algorithm the expected hash has the length of.
std::string hashMismatchMessage(const std::string& expected, const ChecksumResult& sums) {
  std::string_view algorithm = "SHA-256";
  std::string_view computed = sums.sha256;
  if (expected.size() == sums.md5.size()) {
    algorithm = "MD5";
    computed = sums.md5;
  } else if (!sums.sha1.empty() && expected.size() == sums.sha1.size()) {
    algorithm = "SHA-1";
    computed = sums.sha1;
  }
  return say(Msg::HashMismatch, {expected, algorithm, computed});
}

}  // namespace

// What the workers of one transfer phase report, for the run to act on once all have ended.
class DownloadTask::WorkerReports {
 public:
  void fail(Error e) {
    std::lock_guard lock(mu_);
    if (errors_.size() < kMaxQueuedSegmentErrors) errors_.push_back(std::move(e));
  }
  // The volume cannot take the bytes: the task stops at once.
  void halt(Error e) {
    std::lock_guard lock(mu_);
    if (!diskFault_) diskFault_ = std::move(e);
  }
  std::optional<Error> diskFault() {
    std::lock_guard lock(mu_);
    return diskFault_;
  }
  void restart(TransferRestart reason) {
    std::lock_guard lock(mu_);
    if (restartRank(reason) > restartRank(restart_)) restart_ = reason;
  }
  std::optional<Error> firstError() {
    std::lock_guard lock(mu_);
    if (errors_.empty()) return std::nullopt;
    return errors_.front();
  }
  TransferRestart restartWanted() {
    std::lock_guard lock(mu_);
    return restart_;
  }

 private:
  std::mutex mu_;
  std::vector<Error> errors_;
  std::optional<Error> diskFault_;
  TransferRestart restart_ = TransferRestart::None;
};

ProbeRetries probeRetries(const TransferTimings& timings, DownloadTask& task) {
  ProbeRetries retries;
  for (int retry = 1; retry <= kMaxSegmentRetries; ++retry) {
    retries.waits.push_back(retryDelay(timings, retry));
  }
  retries.onRetry = [&task](int retry, int of, const Error& cause) {
    task.addLog(loglevel::kWarn, say(Msg::LogProbeRetry, {retry, of, cause.message()}));
  };
  return retries;
}

void DownloadTask::run(std::stop_token stop, std::uint64_t runId) {
  const FlushAtRunEnd flushAtEnd([this] {
    std::shared_ptr<const PartFileFlush> flush;
    {
      std::unique_lock lock(mu_);
      flush = std::move(partFlush_);
    }
    if (flush) flush->flush();
  });
  bool probeNeeded = false;
  {
    std::unique_lock lock(mu_);
    probeNeeded = record_.totalSize == 0 && book_.empty();
    connectionLimitNoted_ = false;
    encodingNoted_ = false;
  }
  if (probeNeeded && !probeAndApply(stop, runId, /*choosePaths=*/true)) return;
  if (!enterRunning(stop, runId)) return;
  std::string expected;
  {
    std::shared_lock lock(mu_);
    expected = record_.expectedHash;
  }
  // Digests the part file while it completes from its first byte on.
  DigestFollower digests(
      context_.clock, digestWatch_,
      [this] {
        std::shared_lock lock(mu_);
        return book_.completePrefix();
      },
      expected, stop);

  int changeRestarts = 0;
  int partFileRecoveries = 0;
  std::optional<PartFile> part;  // kept across restarts: it is this run's own file
  for (;;) {
    PhaseEnd end = transferPhase(stop, runId, part, digests);
    if (end.kind == PhaseEnd::Finished) end = finishFile(runId, *part);
    if (end.kind == PhaseEnd::Stopped) return;
    if (end.kind != PhaseEnd::Restart) break;

    TransferRestart reason = end.restart;
    if (isPartFileDamage(reason)) {
      if (partFileRecoveries++ >= kMaxPartFileRecoveriesPerRun) {
        failRun(runId, say(Msg::PartFileKeepsChanging, {part->path()}));
        return;
      }
      recoverPartFile(reason, part);
      continue;
    }
    if (reason == TransferRestart::ResourceChanged &&
        changeRestarts++ >= kMaxChangeRestartsPerRun) {
      // Not even one connection from the first byte gives one version: no end in sight.
      if (changeRestarts > kMaxChangeRestartsPerRun + 1) {
        failRun(runId, say(Msg::ResourceKeepsChanging));
        return;
      }
      reason = TransferRestart::RangesIgnored;
    }
    resetForRestart(reason, *part);
    if (reason == TransferRestart::ResourceChanged) {
      addLog(loglevel::kWarn, say(Msg::LogRestart));
      if (!probeAndApply(stop, runId, /*choosePaths=*/false)) return;
    } else {
      addLog(loglevel::kWarn, say(Msg::LogSingleConnection));
    }
  }
  verifyAndComplete(runId, digests);
}

bool DownloadTask::probeAndApply(std::stop_token stop, std::uint64_t runId, bool choosePaths) {
  std::string address;
  SharedHeaders extra;
  {
    std::shared_lock lock(mu_);
    address = record_.url;
    extra = headers_;
  }
  addLog(loglevel::kInfo, say(Msg::LogProbing, {address}));
  static const StringMap kNoHeaders;
  auto probe =
      ProbeURL(stop, *context_.client, address, extra ? *extra : kNoHeaders,
               {.retries = probeRetries(context_.timings, *this), .clock = context_.clock});
  if (!probe) {
    if (probe.error().isCancellation() || stop.stop_requested()) return false;
    failRun(runId, say(Msg::ConnectionFailed, {probe.error().message()}));
    return false;
  }
  // A pause that arrived while the answer was on its way still stops the run here.
  if (stop.stop_requested()) return false;
  {
    std::unique_lock lock(mu_);
    // The folder stays: the creator chose it, or it was chosen for the category at creation.
    applyProbeLocked(*probe, placeAfterProbe(placementLocked(), *probe, nullptr),
                     {.keepSize = false, .validators = true});
    (void)makeFolders(record_.saveDir);
    if (choosePaths) {
      // Before the name is chosen, so that they do not take it.
      forgetOwnFilesLocked();
      const TaskFiles files = claimFilesLocked();
      record_.targetPath = files.targetPath;
      partPath_ = files.partPath;
      metaPath_ = files.metaPath;
    }
  }
  addLog(loglevel::kInfo, say(Msg::LogAnalyzed, {formatBytesSimple(probe->totalSize),
                                                 probe->acceptRanges ? "true" : "false",
                                                 nonEmpty(probe->server, "CDN")}));
  return true;
}

void DownloadTask::applyProbeLocked(const ProbeResult& probe, const Placement& place,
                                    ProbeUse use) {
  record_.finalUrl = probe.finalUrl;  // segment requests go there without the redirects
  record_.fileName = place.fileName;
  record_.category = place.category;
  record_.saveDir = place.saveDir;
  if (!use.keepSize) {
    record_.totalSize = probe.totalSize;
    record_.acceptRanges = probe.acceptRanges;
  }
  if (use.validators) {
    record_.contentType = probe.contentType;
    record_.server = probe.server;
    record_.etag = probe.etag;
    lastModified_ = probe.lastModified;
  }
}

void DownloadTask::applyCreationProbe(const ProbeResult& probe, const Placement& place,
                                      const TaskFiles& files, bool keepSize,
                                      std::int64_t maxConnections) {
  std::unique_lock lock(mu_);
  applyProbeLocked(probe, place, {.keepSize = keepSize, .validators = false});
  record_.targetPath = files.targetPath;
  record_.fileName = baseName(files.targetPath);
  record_.maxConnections = maxConnections;
  partPath_ = files.partPath;
  metaPath_ = files.metaPath;
}

DownloadTask::PhaseEnd DownloadTask::transferPhase(std::stop_token stop, std::uint64_t runId,
                                                   std::optional<PartFile>& part,
                                                   DigestFollower& digests) {
  bool roomChecked = false;
  if (!part) {
    if (finishedAtTarget()) return {PhaseEnd::AlreadyAtTarget};
    bool fresh = false;
    std::int64_t size = 0;
    {
      std::shared_lock lock(mu_);
      fresh = book_.empty();
      size = record_.totalSize;
    }
    // Before the part file exists: a download that cannot fit leaves nothing behind.
    if (fresh && !ensureRoomFor(runId, size)) return {PhaseEnd::Stopped};
    roomChecked = fresh;
    if (!openPartFile(runId, part)) return {PhaseEnd::Stopped};
  }

  SegmentList plan;
  bool fresh = false;
  bool ranges = false;
  std::int64_t size = 0;
  std::int64_t connections = 0;
  {
    std::unique_lock lock(mu_);
    fresh = planLocked(*part);
    resumedPhase_ = !fresh;
    plan = book_.segments();
    ranges = record_.acceptRanges;
    size = record_.totalSize;
    connections = connectionsToPlan(record_.maxConnections);
    if (!partFlush_) partFlush_ = part->flusher();
  }
  // On a resume only the bytes still to fetch need room.
  if (!roomChecked && !ensureRoomFor(runId, size > 0 ? size - downloaded_.load() : 0)) {
    return {PhaseEnd::Stopped};
  }
  // Every worker then writes at its own offset into a file of the final size, whose room on
  // the volume is taken before the first byte where the file system can.
  if (ranges && size > 0 && !reserveRoom(runId, *part, size)) return {PhaseEnd::Stopped};
  // Segments in the stored form tell a restart after a crash that the part file is this task's
  // own, to be resumed.
  if (fresh) persist();
  if (size > 0) part->setWriteLimit(size);
  addLog(loglevel::kInfo, say(Msg::LogAccelerating, {plan.size()}));

  digests.follow(part->path());
  PhaseThread ticker(stop, [this](std::stop_token t) {
    runTelemetryTicker(t, *context_.clock, context_.timings.tickInterval, *this);
  });
  PhaseThread stallWatch(stop, [this](std::stop_token t) {
    runStallWatch(t, *context_.clock, context_.timings.stallLimit, [this](std::int64_t due) {
      std::shared_lock lock(mu_);
      return book_.waitingSince(due);
    });
  });
  ChildStopSource transfer(stop);
  WorkerReports reports;
  // A resume may find fewer unfinished ranges than the task has connections: the others start
  // by taking over half of a range, so the task runs at its full width again.
  std::int64_t spare = connections;
  for (const auto& seg : plan) {
    if (!seg->isFinished()) --spare;
  }
  for (SegmentList round = plan; !round.empty();) {
    const std::int64_t before = downloaded_.load();
    {
      std::vector<std::jthread> workers;
      const auto start = [&](std::shared_ptr<SegmentState> seg) {
        activeWorkers_.fetch_add(1);
        workers.emplace_back([this, &transfer, &part, &reports, seg = std::move(seg)] {
          runSegmentWorker(transfer, *part, reports, seg);
        });
      };
      for (const auto& seg : round) {
        if (seg->isFinished()) {
          seg->setStatus(SegmentStatus::Completed);
          continue;
        }
        start(seg);
      }
      for (; spare > 0 && ranges && size > 0; --spare) start(nullptr);
    }  // every worker has ended, also those that took over split work
    if (transfer.token().stop_requested() || reports.firstError()) break;
    // Ranges handed back in the instant the last streaming worker ended get workers of their own.
    round = takeParkedSegments();
    if (!round.empty() && downloaded_.load() == before) {
      reports.fail(Error(say(Msg::NoConnectionAccepted)));
      break;
    }
  }
  stallWatch.stop();
  ticker.stop();

  if (stop.stop_requested()) return {PhaseEnd::Stopped};
  // The volume cannot take the bytes: nothing else matters, and no request follows.
  if (auto fault = reports.diskFault()) {
    failRun(runId, say(Msg::DiskWriteFailed, {fault->message()}));
    return {PhaseEnd::Stopped};
  }
  const TransferRestart restart = reports.restartWanted();
  // Lost bytes come first: they may be what made other segments fail.
  if (isPartFileDamage(restart)) return {PhaseEnd::Restart, restart};
  if (auto error = reports.firstError()) {
    failRun(runId, say(Msg::SegmentFailed, {error->message()}));
    return {PhaseEnd::Stopped};
  }
  if (restart != TransferRestart::None) return {PhaseEnd::Restart, restart};
  return {PhaseEnd::Finished};
}

bool DownloadTask::planLocked(const PartFile& part) {
  if (!book_.empty()) {
    // A missing or shortened part file holds fewer bytes than the offsets claim.
    const std::int64_t length = part.length().value_or(0);
    downloaded_.store(book_.resume(record_.acceptRanges, length));
    return false;
  }
  book_.plan(record_.totalSize, record_.acceptRanges, record_.maxConnections);
  return true;
}

void DownloadTask::runSegmentWorker(ChildStopSource& transfer, const PartFile& part,
                                    WorkerReports& reports, std::shared_ptr<SegmentState> first) {
  const std::stop_token stop = transfer.token();
  // Without a range of its own the worker begins where one that has run out of work goes on.
  std::shared_ptr<SegmentState> seg = first ? std::move(first) : tryStealSegmentWork();
  while (seg) {
    const SegmentOutcome outcome =
        SegmentAttempt(attemptTools(part), *this, *seg).downloadSegment(stop);
    // Handed back: the range now waits for, or belongs to, another worker.
    if (outcome.kind() == SegmentOutcome::Kind::Parked) break;
    seg->speedBps.store(0);
    if (outcome.kind() == SegmentOutcome::Kind::Restart) {
      reports.restart(outcome.restartReason());
      transfer.requestStop();  // the others' bytes would be of no use either
      break;
    }
    if (outcome.kind() == SegmentOutcome::Kind::Failed &&
        outcome.failure() == FailureKind::DiskFault) {
      seg->setStatus(SegmentStatus::Error);
      reports.halt(outcome.error());
      transfer.requestStop();  // no further request: the bytes would have nowhere to go
      break;
    }
    if (outcome.kind() == SegmentOutcome::Kind::Failed) {
      // A failure that meets a restart another worker asked for is part of that restart.
      if (reports.restartWanted() == TransferRestart::None) {
        seg->setStatus(SegmentStatus::Error);
        reports.fail(outcome.error());
      }
      break;
    }
    if (outcome.kind() == SegmentOutcome::Kind::Cancelled) break;
    seg->setStatus(SegmentStatus::Completed);
    if (stop.stop_requested()) break;
    seg = tryStealSegmentWork();
  }
  activeWorkers_.fetch_sub(1);
}

void DownloadTask::resetForRestart(TransferRestart reason, const PartFile& part) {
  {
    std::unique_lock lock(mu_);
    book_.clear();
    downloaded_.store(0);
    record_.acceptRanges = false;
    if (reason == TransferRestart::ResourceChanged) {
      record_.totalSize = 0;
      record_.etag.clear();
      lastModified_.clear();
    }
  }
  // After the offsets, so that no saved offset ever claims bytes the file no longer has.
  (void)part.setLength(0);
}

void DownloadTask::verifyAndComplete(std::uint64_t runId, DigestFollower& digests) {
  std::string meta;
  {
    std::shared_lock lock(mu_);
    meta = metaPath_;
  }
  removeFileQuietly(meta);
  reachFinishPoint(FinishPoint::MetaRemoved);
  if (!beginVerifying(runId)) return;

  std::string expected;
  std::string target;
  std::int64_t size = 0;
  {
    std::shared_lock lock(mu_);
    expected = record_.expectedHash;
    target = record_.targetPath;
    size = record_.totalSize;
  }
  // The whole file is read only when the follower's digests cannot stand for it.
  std::optional<ChecksumResult> followed = digests.finish(target, size, expected);
  auto sums = followed ? Result<ChecksumResult>(std::move(*followed))
                       : ComputeFileChecksums(target, expected);
  if (sums) {
    {
      std::unique_lock lock(mu_);
      record_.checksum = *sums;
    }
    if (!sums->verified) {
      addLog(loglevel::kInfo, say(Msg::LogDigest, {sums->sha256}));
    } else if (*sums->verified) {
      addLog(loglevel::kSuccess, say(Msg::LogVerified, {sums->sha256.substr(0, 16)}));
    } else {
      // Not a success with a warning: the file stays at its target for the user to inspect,
      // and the digests with it.
      if (failRun(runId, hashMismatchMessage(expected, *sums))) removeFileQuietly(meta);
      return;
    }
  }
  complete();
}

}  // namespace zephyn
