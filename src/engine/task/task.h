#pragma once
// One download: what is fetched, from where, into which file, how far it has got and how fast.
// The Manager creates and owns tasks; a task owns its segment book, its log and its speed
// history; each run owns its cancellation signal, its part file and its workers, and each worker
// runs segment attempts (engine/transfer) that report back to the task.
//
// Its code, by concern: task_lifecycle.cpp (every status change: start, pause, failure,
// requeue; the only writer of the status), task_run.cpp (a run from probe to digests),
// task_files.cpp (the part file, room on the volume and the final move), task_attempts.cpp (what
// the attempts read and tell) and task_views.cpp (log, snapshot, stored form, metadata file).
//
// Locks: the task's `mu_` guards every field marked "mu" below, the segment book included. It is
// taken after the manager's lock and before a segment's status lock; it is never held across a
// network call, a wait or a callback. Hot counters are atomics so that workers never take `mu_`
// per chunk.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/stop_wait.h"
#include "engine/names.h"
#include "engine/placement.h"
#include "engine/probe.h"
#include "engine/store/packed_log.h"
#include "engine/target_paths.h"
#include "engine/task/counting_mutex.h"
#include "engine/task/task_record.h"
#include "engine/task/telemetry.h"
#include "engine/transfer/part_file.h"
#include "engine/transfer/rate_limiter.h"
#include "engine/transfer/segment.h"
#include "engine/transfer/segment_attempt.h"
#include "engine/transfer/segment_book.h"
#include "engine/transfer/segment_outcome.h"
#include "engine/transfer/written_prefix.h"
#include "net/http_client.h"

namespace zephyn {

// Speed samples kept in a task's history: 15 seconds of ticks.
inline constexpr std::size_t kSpeedHistoryLength = 60;

class DownloadTask;
// The retries of a probe, on the transfer's schedule, each told in `task`'s log.
ProbeRetries probeRetries(const TransferTimings& timings, DownloadTask& task);

// The moments of a run's end at which a crash must still leave a task that resumes by
// verifying the finished file, never by fetching it again.
enum class FinishPoint {
  BytesRecorded,  // the stored form says every byte is in; the part file has not moved yet
  Renamed,        // the part file lies at the target path
  MetaRemoved,    // the metadata file is gone
};

// Bytes that may still be written on the volume holding `folder`.
using FreeSpaceFn = std::function<Result<std::int64_t>(const std::string& folder)>;

// What a task is built with: the Manager gives every task the same.
struct TaskContext {
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<HttpClient> client;
  std::shared_ptr<RateLimiter> globalLimiter;
  std::shared_ptr<RateLimiter> taskLimiter;      // optional; the Manager gives none
  std::shared_ptr<TargetPathClaims> pathClaims;  // optional
  std::function<void()> onStateChange;           // called with no lock of the task held
  std::function<void()> persistNow;  // writes the state file before returning; may be empty
  FreeSpaceFn freeSpace;             // empty: the volume's own count
  std::function<void(FinishPoint)> finishHook;  // tests: the state of things at that moment
  TransferTimings timings;
};

class DigestFollower;

class DownloadTask : public std::enable_shared_from_this<DownloadTask>,
                     private AttemptReporter,
                     private TelemetrySink {
 public:
  // A task from its stored form: a new one, or one restored after a restart with its segments
  // at their stored offsets.
  DownloadTask(const PersistedTaskMeta& stored, TaskContext context);
  ~DownloadTask() override;
  DownloadTask(const DownloadTask&) = delete;
  DownloadTask& operator=(const DownloadTask&) = delete;

  // --- Commands -----------------------------------------------------------------------------
  // Begins a run on a thread of its own unless the task is already active.
  void Start();
  // Starts the task only while it is still "queued": the scheduler's choice may meet a pause
  // that came after it. True when a run began.
  bool startIfQueued();
  // Stops a "running", "probing" or "queued" task; returns when its run has ended, or after at
  // most 2 seconds.
  void Pause();
  // Puts the task into "error" with `message`; neither cancels nor waits.
  void fail(std::string message);
  // A resume request: a task that is neither completed nor in a run goes back to "queued" and
  // forgets its failure. False when it was left alone.
  bool requeue();
  // Resume-all: only a paused or failed task goes back to "queued".
  bool requeueIfStopped();
  // What the creation's probe found, applied before the task's first run: the size (unless its
  // creator gave one), the final address, the place of its file and its connections.
  void applyCreationProbe(const ProbeResult& probe, const Placement& place, const TaskFiles& files,
                          bool keepSize, std::int64_t maxConnections);

  // --- Facts --------------------------------------------------------------------------------
  TaskStatus status() const;
  const std::string& id() const { return id_; }
  std::int64_t createdAt() const { return createdAt_; }
  std::string url() const;
  std::string partPath() const;
  std::string metaPath() const;
  // The target that an unfinished task holds against other tasks; empty when none.
  std::string heldTarget() const;
  std::int64_t downloadedBytes() const { return downloaded_.load(); }
  std::int64_t speedBps() const { return speedBps_.load(std::memory_order_relaxed); }
  std::int32_t activeWorkers() const { return activeWorkers_.load(); }
  // Bytes from the file's first byte that the running digests have taken in.
  std::int64_t digestedBytes() const { return digestWatch_.digested.load(); }
  // The files a delete may remove: the part file only when this task made it, the metadata file
  // only when it holds this task's own record, and with `withFinished` the finished file only
  // once the task's bytes have reached it. A file of another at one of those paths stays.
  std::vector<std::string> ownFiles(bool withFinished) const;

  // --- Views --------------------------------------------------------------------------------
  // Appends a log line; takes the task's lock exclusively, so callers must not hold it.
  void addLog(std::string_view level, std::string message);
  // A consistent copy under the shared lock. Without `withLogs` the snapshot's log is left
  // empty (views that do not show it).
  TaskSnapshot Snapshot(bool withLogs = true) const;
  // The stored form: active statuses are stored as "paused".
  PersistedTaskMeta ExportMeta() const;
  // Writes the metadata file beside the part file (0600); failures are silent.
  void saveMetaFile() const;

  // --- Change count (read without the lock) -----------------------------------------------
  // Views of a task are made again only after it changed. Every change of the record, the lists
  // or the status is made under the lock held exclusively, which counts each such hold; a run's
  // figures (the atomics) move without it, so a view of a task whose run is in progress is
  // stale at once, and the end of each run counts once more.
  std::uint64_t revision() const { return mu_.holds(); }
  bool runInProgress() const { return runsInProgress_.load() > 0; }
  // The scheduler's note of the status at a revision (kept under its pass lock), so that a pass
  // over a long history takes no lock of the tasks that did not change.
  struct StatusNote {
    std::uint64_t revision = ~std::uint64_t{0};
    TaskStatus status = TaskStatus::Queued;
  };
  StatusNote& schedulerNote() { return schedulerNote_; }

 private:
  // A test holds the task's lock through it, to show who would wait for it.
  friend class TaskLockProbe;

  // How a transfer phase ended; a restart carries its reason.
  struct PhaseEnd {
    enum Kind { Stopped, Finished, AlreadyAtTarget, Restart };
    Kind kind;
    TransferRestart restart = TransferRestart::None;
  };
  class WorkerReports;

  // Life cycle (task_lifecycle.cpp): the only writers of the status.
  void startLocked();  // under the exclusive lock, for a task that is not active
  bool enterRunning(std::stop_token stop, std::uint64_t runId);
  bool beginVerifying(std::uint64_t runId);
  void complete();
  bool failRun(std::uint64_t runId, std::string message);
  bool failUnlessSuperseded(std::optional<std::uint64_t> runId, std::string message);
  void closeActivePeriodLocked();
  void notifyStateChange();

  // The run (task_run.cpp).
  void run(std::stop_token stop, std::uint64_t runId);
  bool probeAndApply(std::stop_token stop, std::uint64_t runId, bool choosePaths);
  // What a probe found, applied to the record: the one place a probe's answer lands. A size the
  // creator gave stays with `keepSize`; the validators and the server's facts come with
  // `validators`.
  struct ProbeUse {
    bool keepSize = false;
    bool validators = false;
  };
  void applyProbeLocked(const ProbeResult& probe, const Placement& place, ProbeUse use);
  PhaseEnd transferPhase(std::stop_token stop, std::uint64_t runId, std::optional<PartFile>& part,
                         DigestFollower& digests);
  // Resumes the stored segments, or plans fresh ones (then true).
  bool planLocked(const PartFile& part);
  void runSegmentWorker(ChildStopSource& transfer, const PartFile& part, WorkerReports& reports,
                        std::shared_ptr<SegmentState> first);
  // Work for a worker that has none: a range handed back, else half of the largest.
  std::shared_ptr<SegmentState> tryStealSegmentWork();
  SegmentList takeParkedSegments();
  void resetForRestart(TransferRestart reason, const PartFile& part);
  void verifyAndComplete(std::uint64_t runId, DigestFollower& digests);

  // Files (task_files.cpp).
  Placement placementLocked() const;
  TaskFiles claimFilesLocked();
  bool finishedAtTarget();
  bool openPartFile(std::uint64_t runId, std::optional<PartFile>& part);
  std::string claimFreshPartPath();
  std::string claimNextFreeTarget();
  // Before a probe names the task anew: the files it left under the name it had.
  void forgetOwnFilesLocked();
  bool ownsPartFileLocked() const;
  // Whether the file at `path` is this task's metadata file: the one it wrote last, or one that
  // holds its record.
  bool ownsMetaFileAt(const std::string& path) const;
  bool ownsMetaFileAtLocked(const std::string& path) const;
  bool ensureRoomFor(std::uint64_t runId, std::int64_t bytesToFetch);
  bool reserveRoom(std::uint64_t runId, const PartFile& part, std::int64_t size);
  void recoverPartFile(TransferRestart damage, std::optional<PartFile>& part);
  PhaseEnd finishFile(std::uint64_t runId, PartFile& part);
  std::int64_t recordBytesComplete();
  bool moveToFreeTarget(std::uint64_t runId, const std::string& from, std::string& to);
  PhaseEnd undoDamagedMove(std::uint64_t runId, PartFileDamage damage, const std::string& from,
                           const std::string& to);
  void persist();
  void reachFinishPoint(FinishPoint point);

  // What the attempts read and tell (task_attempts.cpp).
  AttemptFacts attemptFacts() const override;
  void log(std::string_view level, std::string message) override;
  std::optional<SegmentOutcome> admitReply(const HttpResponse& reply, const std::string& asked,
                                           bool ranged, std::int64_t from,
                                           SegmentState& segment) override;
  void finalAddressGone(const std::string& address, int status) override;
  bool handBack(SegmentState& segment) override;
  std::optional<SegmentOutcome> checkOverlap(const PartFile& file, std::int64_t at,
                                             std::span<const char> bytes) override;
  void startingOver(SegmentState& segment) override;
  void wrote(std::int64_t bytes) override;
  void delivering(bool streaming) override;
  // The checks that waited for the bytes below them; false on a mismatch.
  bool settleOverlapChecks(const PartFile& file);
  AttemptTools attemptTools(const PartFile& part) const;

  // What the ticker reads and tells (task_views.cpp).
  std::int64_t bytesCounted() const override { return downloaded_.load(); }
  std::int64_t smoothedSpeed() const override { return speedBps_.load(); }
  void recordSpeed(std::int64_t smoothed) override;
  void persistProgress() override { saveMetaFile(); }

  // Views (task_views.cpp).
  void appendLogLocked(std::string_view level, std::string message);
  // The snapshot with the addresses as stored, for the stored form.
  TaskSnapshot snapshotAsIs(bool withLogs) const;

  const std::string id_;
  const std::int64_t createdAt_;
  const TaskContext context_;

  // --- State (under `mu_`) ------------------------------------------------------------------
  mutable CountingSharedMutex mu_;
  TaskRecord record_;         // its status is changed only by the life cycle
  std::string partPath_;      // the target path followed by ".korvan.part": receives the bytes
  std::string metaPath_;      // the target path followed by ".korvan.meta"
  SharedHeaders headers_;     // extra request headers; never changed after creation
  std::string lastModified_;  // the resource's "Last-Modified" when its bytes were first fetched
  std::optional<Clock::TimePoint> startedAt_;  // open active period
  double accumulatedSec_ = 0;                  // earlier active periods of this process
  SegmentBook book_;
  std::vector<std::int64_t> speedHistory_;  // newest 60, oldest first
  PackedLog logs_;                          // newest 80, oldest first

  // --- Hot counters -------------------------------------------------------------------------
  std::atomic<std::int64_t> downloaded_{0};  // bytes in the part file, over all runs
  std::atomic<std::int64_t> speedBps_{0};    // smoothed; 0 when not running
  std::atomic<std::int64_t> peakSpeedBps_{0};
  std::atomic<std::int32_t> activeWorkers_{0};
  std::atomic<std::int32_t> runsInProgress_{0};
  std::atomic<std::int32_t> deliveringAttempts_{0};  // attempts whose reply streams
  // Bytes about to be written again are told here first, for the digests that follow the file.
  PrefixWatch digestWatch_;
  StatusNote schedulerNote_;  // the scheduler's, under its pass lock

  // --- The current run (under `mu_`) --------------------------------------------------------
  std::uint64_t runCounter_ = 0;  // numbers the runs; a run acts only while it is the latest
  std::stop_source cancel_;       // fires the latest run's cancellation signal
  std::shared_ptr<CompletionSignal> done_;  // closed when the latest run ends
  std::jthread runThread_;                  // the latest run; it joins the one before it
  bool resumedPhase_ = false;               // the phase under way resumed stored segments
  bool connectionLimitNoted_ = false;       // the log says so once per run
  bool encodingNoted_ = false;              // likewise for an encoded reply
  // The open part file's data flush, for metadata written while the run goes on.
  std::shared_ptr<const PartFileFlush> partFlush_;
  // The part file this process's runs created or opened at `partPath_`; none before a run.
  std::optional<FileIdentity> partIdentity_;
  // The metadata file this process wrote last.
  mutable std::optional<FileIdentity> metaIdentity_;
};

}  // namespace zephyn
