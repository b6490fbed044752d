#pragma once
// One download: what is fetched, from where, into which file, how far it has got and how fast.
// The Manager creates and owns tasks; a task owns its segments, its log and its speed history;
// each run owns its cancellation signal, its part file and its workers.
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
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/http_client.h"
#include "engine/rate_limiter.h"
#include "engine/segment.h"
#include "engine/target_paths.h"
#include "engine/task_records.h"

namespace zephyn {

inline constexpr std::string_view kPartFileSuffix = ".korvan.part";
inline constexpr std::string_view kMetaFileSuffix = ".korvan.meta";

class DownloadTask : public std::enable_shared_from_this<DownloadTask> {
 public:
  DownloadTask() = default;
  ~DownloadTask();
  DownloadTask(const DownloadTask&) = delete;
  DownloadTask& operator=(const DownloadTask&) = delete;

  // --- Commands -----------------------------------------------------------------------------
  // Begins a run on a thread of its own unless the task is already active.
  void Start();
  // Stops a "running", "probing" or "queued" task; returns when its run has ended, or after at
  // most 2 seconds.
  void Pause();

  // --- Views --------------------------------------------------------------------------------
  // Appends a log line; takes `mu` exclusively, so callers must not hold it.
  void addLog(std::string_view level, std::string message);
  // A consistent copy under the shared lock.
  TaskSnapshot Snapshot() const;
  // The stored form: active statuses are stored as "paused".
  PersistedTaskMeta ExportMeta() const;
  // Writes the metadata file beside the part file (0600); failures are silent.
  void saveMetaFile() const;

  // --- Record (set by the creator before Start; afterwards read and written under `mu`) -------
  mutable std::shared_mutex mu;
  std::string id;
  std::string url;
  std::string finalUrl;
  std::string fileName;
  std::string saveDir;
  std::string targetPath;
  std::string partPath;
  std::string metaPath;
  std::string category;
  std::int64_t totalSize = 0;  // 0: not probed yet; -1: the server did not tell
  bool acceptRanges = false;
  std::int64_t maxConnections = 0;
  SharedHeaders headers;  // never changed after creation
  std::string expectedHash;
  std::optional<ChecksumResult> checksum;
  std::string contentType;
  std::string server;
  std::string etag;
  std::string lastModified;  // the resource's "Last-Modified" when its bytes were first fetched
  TaskStatus status = TaskStatus::Queued;
  std::string errorMessage;
  std::int64_t createdAt = 0;
  std::int64_t completedAt = 0;
  std::int64_t dynamicSplits = 0;
  std::optional<std::chrono::steady_clock::time_point> startedAt;  // open active period
  double accumulatedSec = 0;  // earlier active periods of this process
  std::vector<std::shared_ptr<SegmentState>> segments;  // creation order; only appended to
  std::vector<std::int64_t> speedHistory;               // newest 60, oldest first
  std::vector<LogEntry> logs;                           // newest 80, oldest first

  // --- Hot counters ---------------------------------------------------------------------------
  std::atomic<std::int64_t> downloaded{0};  // bytes in the part file, over all runs
  std::atomic<std::int64_t> speedBps{0};    // smoothed; 0 when not running
  std::atomic<std::int64_t> peakSpeedBps{0};
  std::atomic<std::int32_t> activeWorkers{0};

  // --- Collaborators (set by the creator) ---------------------------------------------------
  std::shared_ptr<HttpClient> client;
  std::shared_ptr<RateLimiter> globalLimiter;
  std::shared_ptr<RateLimiter> taskLimiter;  // optional; the Manager supplies none
  std::shared_ptr<TargetPathClaims> pathClaims;  // optional
  std::function<void()> onStateChange;       // called with no lock of the task held

 private:
  void appendLogLocked(std::string_view level, std::string message);
};

}  // namespace zephyn
