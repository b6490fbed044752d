#pragma once
// One download: what is fetched, from where, into which file, how far it has got and how fast.
// The Manager creates and owns tasks; a task owns its segments, its log and its speed history;
// each run owns its cancellation signal, its part file and its workers.
//
// Its code, by concern: task_lifecycle.cpp (every status change: start, pause, failure,
// requeue), task_run.cpp (a run from probe to digests), task_files.cpp (the part file, room on
// the volume and the final move), segment_transfer.cpp, segment_split.cpp, telemetry_ticker.cpp
// and task_views.cpp (log, snapshot, stored form, metadata file).
//
// Locks: the task's `mu` guards every field marked "mu" below. It is taken after the manager's
// lock and before a segment's status lock; it is never held across a network call, a wait or a
// callback. Hot counters are atomics so that workers never take `mu` per chunk.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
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
#include "base/stop_wait.h"
#include "engine/task/counting_mutex.h"
#include "engine/names.h"
#include "engine/store/packed_log.h"
#include "engine/transfer/part_file.h"
#include "engine/placement.h"
#include "engine/probe.h"
#include "engine/transfer/rate_limiter.h"
#include "engine/transfer/segment.h"
#include "engine/transfer/segment_outcome.h"
#include "engine/target_paths.h"
#include "engine/task/task_record.h"
#include "engine/transfer/written_prefix.h"
#include "net/http_client.h"

namespace zephyn {

// Retries after the first attempt of a segment, and after each attempt that got it further
// than any before.
inline constexpr int kMaxSegmentRetries = 6;
// Bytes below its offset that a ranged request asks for again, to be compared with the part file.
inline constexpr std::int64_t kOverlapCheckBytes = 4096;
// Speed samples kept in a task's history: 15 seconds of ticks.
inline constexpr std::size_t kSpeedHistoryLength = 60;

// The waits of a run. Production keeps the defaults; tests shorten them.
struct TransferTimings {
  std::chrono::milliseconds retryDelayUnit{400};  // retry i waits i * i units ...
  std::chrono::milliseconds retryDelayCap{5000};  // ... but at most this long
  std::chrono::milliseconds tickInterval{250};
  std::chrono::milliseconds pauseWaitLimit{2000};
  // An attempt that waits this long for a byte (its reply's head included) is given up.
  std::chrono::milliseconds stallLimit{30000};
};
// 400, 1600, 3600, 5000, 5000, 5000 ms with the defaults.
std::chrono::milliseconds retryDelay(const TransferTimings& timings, int retry);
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

class DownloadTask;

// Bytes that may still be written on the volume holding `folder`.
using FreeSpaceFn = std::function<Result<std::int64_t>(const std::string& folder)>;

class DigestFollower;

class DownloadTask : public std::enable_shared_from_this<DownloadTask> {
 public:
  DownloadTask() = default;
  // A task from its stored form: a new one, or one restored after a restart with its segments
  // at their stored offsets. The creator still sets the collaborators.
  explicit DownloadTask(const PersistedTaskMeta& stored);
  ~DownloadTask();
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
  TaskStatus status() const;

  // --- Pieces of a run (public so that tests drive them directly) ---------------------------
  // Transfers the segment's remaining range, with up to 6 retries.
  SegmentOutcome downloadSegment(std::stop_token stop, const PartFile& file, SegmentState& segment);
  // One attempt over one connection, from the segment's current offset to its end (a ranged
  // one in several requests).
  SegmentOutcome streamSegmentOnce(std::stop_token stop, const PartFile& file,
                                   SegmentState& segment);
  // Cuts the upper half off the "streaming" segment with the most left, or returns null.
  std::shared_ptr<SegmentState> tryStealSegmentWork();
  // Turns the byte counter into smoothed speeds until the signal fires.
  void runTelemetryTicker(std::stop_token stop);
  // Cuts off attempts that have waited longer than the stall limit, until the signal fires.
  void runStallWatch(std::stop_token stop);

  // --- Views --------------------------------------------------------------------------------
  // Appends a log line; takes `mu` exclusively, so callers must not hold it.
  void addLog(std::string_view level, std::string message);
  // A consistent copy under the shared lock.
  // Without `withLogs` the snapshot's log is left empty (views that do not show it).
  TaskSnapshot Snapshot(bool withLogs = true) const;
  // The stored form: active statuses are stored as "paused".
  PersistedTaskMeta ExportMeta() const;
  // Writes the metadata file beside the part file (0600); failures are silent.
  void saveMetaFile() const;
  // The files a delete may remove: the part file only when this task made it, the metadata file
  // only when it holds this task's own record, and with `withFinished` the finished file only
  // once the task's bytes have reached it. A file of another at one of those paths stays.
  std::vector<std::string> ownFiles(bool withFinished) const;

  // --- State (set by the creator before Start; afterwards read and written under `mu`) -------
  mutable CountingSharedMutex mu;
  TaskRecord record;         // its status is changed only by the task's own methods
  std::string partPath;      // the target path followed by ".korvan.part": receives the bytes
  std::string metaPath;      // the target path followed by ".korvan.meta"
  SharedHeaders headers;     // extra request headers; never changed after creation
  std::string lastModified;  // the resource's "Last-Modified" when its bytes were first fetched
  std::optional<Clock::TimePoint> startedAt;            // open active period
  double accumulatedSec = 0;                            // earlier active periods of this process
  std::vector<std::shared_ptr<SegmentState>> segments;  // creation order; only appended to
  std::vector<std::int64_t> speedHistory;               // newest 60, oldest first
  PackedLog logs;                                       // newest 80, oldest first

  // --- Hot counters ---------------------------------------------------------------------------
  std::atomic<std::int64_t> downloaded{0};  // bytes in the part file, over all runs
  std::atomic<std::int64_t> speedBps{0};    // smoothed; 0 when not running
  std::atomic<std::int64_t> peakSpeedBps{0};
  std::atomic<std::int32_t> activeWorkers{0};
  // Bytes about to be written again are told here first, for the digests that follow the file.
  PrefixWatch digestWatch;

  // --- Change count (read without the lock) -----------------------------------------------
  // Views of a task are made again only after it changed. Every change of the record, the lists
  // or the status is made under `mu` held exclusively, which counts each such hold; a run's
  // figures (the atomics above) move without it, so a view of a task whose run is in progress
  // is stale at once, and the end of each run counts once more.
  std::uint64_t revision() const { return mu.holds(); }
  std::atomic<std::int32_t> runsInProgress{0};
  void countChange() { mu.count(); }
  // The scheduler's note of the status at a revision (kept under its pass lock), so that a pass
  // over a long history takes no lock of the tasks that did not change.
  struct StatusNote {
    std::uint64_t revision = ~std::uint64_t{0};
    TaskStatus status = TaskStatus::Queued;
  };
  StatusNote schedulerNote;

  // --- Collaborators (set by the creator) ---------------------------------------------------
  std::shared_ptr<const Clock> clock = systemClock();
  std::shared_ptr<HttpClient> client;
  std::shared_ptr<RateLimiter> globalLimiter;
  std::shared_ptr<RateLimiter> taskLimiter;      // optional; the Manager supplies none
  std::shared_ptr<TargetPathClaims> pathClaims;  // optional
  std::function<void()> onStateChange;           // called with no lock of the task held
  std::function<void()> persistNow;  // writes the state file before returning; may be empty
  FreeSpaceFn freeSpace;             // empty: the volume's own count
  std::function<void(FinishPoint)> finishHook;  // tests: the state of things at that moment
  TransferTimings timings;                      // set before Start

 private:
  // How a transfer phase ended; a restart carries its reason.
  struct PhaseEnd {
    enum Kind { Stopped, Finished, AlreadyAtTarget, Restart };
    Kind kind;
    TransferRestart restart = TransferRestart::None;
  };
  class WorkerReports;

  // Life cycle (task_lifecycle.cpp): the only writers of the status.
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
  PhaseEnd transferPhase(std::stop_token stop, std::uint64_t runId, std::optional<PartFile>& part,
                         DigestFollower& digests);
  // Resumes the stored segments, or plans fresh ones (then true).
  bool planLocked(const PartFile& part);
  void runSegmentWorker(ChildStopSource& transfer, const PartFile& part, WorkerReports& reports,
                        std::shared_ptr<SegmentState> first);
  // Parked segments that no worker took, made ready for workers of their own.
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
  // holds its record. Takes `mu` itself.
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

  // Segments (segment_transfer.cpp, segment_split.cpp, overlap_check.cpp, task_views.cpp).
 public:
  struct AttemptFacts;  // what an attempt reads of the task when it starts

 private:
  void startLocked();  // under the exclusive lock, for a task that is not active
  // The snapshot with the addresses as stored, for the stored form.
  TaskSnapshot snapshotAsIs(bool withLogs) const;
  AttemptFacts attemptFacts() const;
  struct AttemptRun;  // what an attempt carries from one of its requests to the next
  // Streams one reply of an attempt into the part file up to `last` (-1: to the end of the
  // stream): null once that request is complete and the range is not; otherwise how the
  // attempt ends.
  std::optional<SegmentOutcome> streamReply(AttemptRun& run, HttpResponse& reply, std::int64_t from,
                                            std::int64_t last);
  // Waits until the global and then the task's limit let `bytes` pass.
  Status waitForLimiters(AttemptRun& run, std::int64_t bytes);
  // Null when the reply to a request sent to `asked` for the range from `from` may be written;
  // otherwise how the attempt ends.
  std::optional<SegmentOutcome> acceptReply(const HttpResponse& reply, const std::string& asked,
                                            bool ranged, std::int64_t from, SegmentState& seg);
  SegmentOutcome errorStatusOutcome(const HttpResponse& reply, const AttemptFacts& facts);
  // The final address answered as if the file were gone: the next attempt asks the original.
  void forgetFinalAddress(const std::string& address, int status);
  // Hands the segment back, without a worker, when other attempts of the task are streaming.
  bool parkWhileOthersDeliver(SegmentState& segment);
  // Compares the bytes a reply sent for [at, at + size) with the part file, at once when the
  // part file holds them, else before the final move. A mismatch restarts the transfer.
  std::optional<SegmentOutcome> checkOverlap(const PartFile& file, std::int64_t at,
                                             std::span<const char> bytes);
  bool heldInPartFileLocked(std::int64_t from, std::int64_t to) const;
  SegmentOutcome overlapMismatch(std::int64_t at, std::size_t size);
  // The checks that waited for the bytes below them; false on a mismatch.
  bool settleOverlapChecks(const PartFile& file);
  void appendLogLocked(std::string_view level, std::string message);

  // --- The current run (under `mu`) ---------------------------------------------------------
  std::uint64_t runCounter_ = 0;  // numbers the runs; a run acts only while it is the latest
  std::stop_source cancel_;       // fires the latest run's cancellation signal
  std::shared_ptr<CompletionSignal> done_;  // closed when the latest run ends
  std::jthread runThread_;                  // the latest run; it joins the one before it
  bool resumedPhase_ = false;               // the phase under way resumed stored segments
  bool connectionLimitNoted_ = false;       // the log says so once per run
  bool encodingNoted_ = false;              // likewise for an encoded reply
  struct PendingOverlap {
    std::int64_t at;
    std::string bytes;
  };
  std::vector<PendingOverlap> overlapChecks_;  // waiting for the bytes below them
  // The open part file's data flush, for metadata written while the run goes on.
  std::shared_ptr<const PartFileFlush> partFlush_;
  // The part file this process's runs created or opened at `partPath`; none before a run.
  std::optional<FileIdentity> partIdentity_;
  // The metadata file this process wrote last.
  mutable std::optional<FileIdentity> metaIdentity_;
  std::atomic<std::int32_t> deliveringAttempts_{0};  // attempts whose reply streams
};

}  // namespace zephyn
