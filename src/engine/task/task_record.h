#pragma once
// The record of a download task and its two views. A task's persistent fields are written once,
// in TaskRecord; the snapshot the API shows is that record plus the figures derived from the
// running task, and the stored form (the state file's entry and the metadata file) is that
// record plus what only a resume needs: the part file, the request headers, the validators and
// the progress.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "engine/task/task_log.h"
#include "engine/task/task_status.h"

namespace zephyn {

struct ChecksumResult {
  std::string sha256;
  std::string md5;
  std::string sha1;              // only when the expected hash had 40 characters
  std::optional<bool> verified;  // absent when no hash was expected
};

// A copy of one segment's fields, as snapshots and the stored form carry it.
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

// A task's persistent fields: what it fetches, from where, into which file, and how it ended.
// A field added here travels through the task, its snapshot and its stored form by itself;
// only the JSON encoders (the API's and the stored form's) name the fields one by one.
struct TaskRecord {
  std::string id;
  std::string url;
  std::string finalUrl;  // after redirects, as a probe inside the run found it
  std::string fileName;
  std::string saveDir;
  std::string targetPath;
  std::string category;
  std::int64_t totalSize = 0;  // 0: not probed yet; -1: the server did not tell
  bool acceptRanges = false;
  std::int64_t maxConnections = 0;
  std::string expectedHash;
  std::optional<ChecksumResult> checksum;
  std::string contentType;
  std::string server;
  std::string etag;
  TaskStatus status = TaskStatus::Queued;
  std::string errorMessage;
  std::int64_t createdAt = 0;    // Unix seconds
  std::int64_t completedAt = 0;  // Unix seconds; 0 until completed
  std::int64_t dynamicSplits = 0;
};

// What the API shows of a task: its record and the live figures.
struct TaskSnapshot : TaskRecord {
  std::int64_t downloaded = 0;
  double progress = 0;
  std::int64_t speedBps = 0;
  std::int64_t peakSpeedBps = 0;
  std::int64_t avgSpeedBps = 0;
  std::int64_t etaSeconds = -1;
  std::int64_t activeWorkers = 0;
  std::vector<std::int64_t> speedHistory;
  std::vector<SegmentSnapshot> segments;
  std::vector<LogEntry> logs;
};

// The stored form of a task: its record and what a resume needs.
struct PersistedTaskMeta : TaskRecord {
  std::string partPath;
  SharedHeaders headers;     // null when absent
  std::string lastModified;  // written only when known
  std::int64_t downloaded = 0;
  std::int64_t peakSpeedBps = 0;
  std::vector<SegmentSnapshot> segments;
  std::vector<LogEntry> logs;
};

}  // namespace zephyn
