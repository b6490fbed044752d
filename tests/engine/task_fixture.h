#pragma once
// Building download tasks for tests the way the Manager does, with short waits.
#include <atomic>
#include <memory>
#include <string>

#include "engine/task/task.h"
#include "support/sandbox.h"

namespace zephyn::test {

inline TransferTimings fastTimings() {
  TransferTimings t;
  t.retryDelayUnit = std::chrono::milliseconds(1);
  t.retryDelayCap = std::chrono::milliseconds(3);
  t.tickInterval = std::chrono::milliseconds(10);
  return t;
}

struct TaskShape {
  std::string fileName = "file.bin";
  std::int64_t totalSize = 0;
  bool acceptRanges = true;
  std::int64_t maxConnections = 4;
  std::string url = "http://fake.test/file.bin";
};

inline std::shared_ptr<DownloadTask> makeTask(const std::string& dir,
                                              std::shared_ptr<HttpClient> client,
                                              const TaskShape& shape) {
  auto task = std::make_shared<DownloadTask>();
  task->record.id = "00112233445566aa";
  task->record.url = shape.url;
  task->record.fileName = shape.fileName;
  task->record.saveDir = dir;
  task->record.targetPath = dir + "/" + shape.fileName;
  task->partPath = task->record.targetPath + std::string(kPartFileSuffix);
  task->metaPath = task->record.targetPath + std::string(kMetaFileSuffix);
  task->record.category = "general";
  task->record.totalSize = shape.totalSize;
  task->record.acceptRanges = shape.acceptRanges;
  task->record.maxConnections = shape.maxConnections;
  task->record.status = TaskStatus::Queued;
  task->client = std::move(client);
  task->globalLimiter = NewRateLimiter(0);
  task->timings = fastTimings();
  return task;
}

inline TaskStatus statusOf(const DownloadTask& task) {
  return task.status();
}

// Waits until the task has settled in `want`.
inline bool waitForStatus(const DownloadTask& task, TaskStatus want,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  return waitFor([&] { return statusOf(task) == want; }, timeout);
}

inline bool hasLog(const TaskSnapshot& s, std::string_view level, std::string_view prefix) {
  for (const auto& e : s.logs) {
    if (e.level == level && std::string_view(e.message).starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace zephyn::test
