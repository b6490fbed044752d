#pragma once
// The plain records of a download task: statuses, log lines, digests, and the two views of a
// task, the snapshot the API shows and the persisted form the state file stores.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace zephyn {

enum class TaskStatus { Queued, Probing, Running, Paused, Verifying, Completed, Error };
enum class SegmentStatus { Streaming, Retrying, Completed, Error, Paused };

std::string_view toString(TaskStatus status);
std::string_view toString(SegmentStatus status);
std::optional<TaskStatus> parseTaskStatus(std::string_view text);
std::optional<SegmentStatus> parseSegmentStatus(std::string_view text);

// "running", "probing" and "verifying": a run is in progress.
inline bool isActive(TaskStatus s) {
  return s == TaskStatus::Running || s == TaskStatus::Probing || s == TaskStatus::Verifying;
}

namespace loglevel {
inline constexpr std::string_view kInfo = "info";
inline constexpr std::string_view kWarn = "warn";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kSuccess = "success";
inline constexpr std::string_view kSplit = "split";
}  // namespace loglevel

inline constexpr std::size_t kMaxLogEntries = 80;

struct LogEntry {
  std::string time;  // local "HH:MM:SS.mmm"
  std::string level;
  std::string message;
};

// The current local time in the log's form, as in 09:41:07.042.
std::string logTimeNow();

struct ChecksumResult {
  std::string sha256;
  std::string md5;
  std::string sha1;               // only when the expected hash had 40 characters
  std::optional<bool> verified;   // absent when no hash was expected
};

// A copy of one segment's fields, as snapshots and the state file carry it.
struct SegmentSnapshot {
  std::int64_t id = 0;
  std::int64_t start = 0;
  std::int64_t current = 0;
  std::int64_t end = -1;  // inclusive; -1 runs until the server ends the stream
  std::int64_t speedBps = 0;
  SegmentStatus status = SegmentStatus::Streaming;
  std::int64_t retries = 0;
  std::int64_t generation = 0;
};

using SharedHeaders = std::shared_ptr<const StringMap>;

struct TaskSnapshot {
  std::string id;
  std::string url;
  std::string finalUrl;
  std::string fileName;
  std::string saveDir;
  std::string targetPath;
  std::string category;
  std::int64_t totalSize = 0;
  std::int64_t downloaded = 0;
  double progress = 0;
  std::int64_t speedBps = 0;
  std::int64_t peakSpeedBps = 0;
  std::int64_t avgSpeedBps = 0;
  std::int64_t etaSeconds = -1;
  TaskStatus status = TaskStatus::Queued;
  std::string errorMessage;
  bool acceptRanges = false;
  std::int64_t maxConnections = 0;
  std::int64_t activeWorkers = 0;
  std::int64_t dynamicSplits = 0;
  std::string contentType;
  std::string server;
  std::string etag;
  std::string expectedHash;
  std::optional<ChecksumResult> checksum;
  std::int64_t createdAt = 0;
  std::int64_t completedAt = 0;
  std::vector<std::int64_t> speedHistory;
  std::vector<SegmentSnapshot> segments;
  std::vector<LogEntry> logs;
};

struct PersistedTaskMeta {
  std::string id;
  std::string url;
  std::string finalUrl;
  std::string fileName;
  std::string saveDir;
  std::string targetPath;
  std::string partPath;
  std::string category;
  std::int64_t totalSize = 0;
  std::int64_t downloaded = 0;
  bool acceptRanges = false;
  std::int64_t maxConnections = 0;
  SharedHeaders headers;  // null when absent
  std::string expectedHash;
  std::optional<ChecksumResult> checksum;
  std::string contentType;
  std::string server;
  std::string etag;
  std::string lastModified;  // written only when known
  TaskStatus status = TaskStatus::Queued;
  std::string errorMessage;
  std::int64_t createdAt = 0;
  std::int64_t completedAt = 0;
  std::int64_t dynamicSplits = 0;
  std::int64_t peakSpeedBps = 0;
  std::vector<SegmentSnapshot> segments;
  std::vector<LogEntry> logs;
};

Json toJson(const LogEntry& entry);
Json toJson(const ChecksumResult& checksum);
Json toJson(const SegmentSnapshot& segment);
Json toJson(const TaskSnapshot& snapshot);
Json toJson(const PersistedTaskMeta& meta);

// Reading the persisted form back (state file). False when a member has the wrong type.
bool fromJson(const Json& json, PersistedTaskMeta& meta);

}  // namespace zephyn
