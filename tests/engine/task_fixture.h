#pragma once
// Building download tasks for tests the way the Manager does, with short waits.
#include <atomic>
#include <functional>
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
  // Anything else of the stored form, and of what the task is built with.
  std::function<void(PersistedTaskMeta&)> stored = {};
  std::function<void(TaskContext&)> context = {};
};

// `shape` with more of its stored form and its context given, after what it gave already.
inline TaskShape withMore(TaskShape shape, std::function<void(PersistedTaskMeta&)> stored,
                          std::function<void(TaskContext&)> context) {
  shape.stored = [first = std::move(shape.stored), stored](PersistedTaskMeta& m) {
    if (first) first(m);
    if (stored) stored(m);
  };
  shape.context = [first = std::move(shape.context), context](TaskContext& c) {
    if (first) first(c);
    if (context) context(c);
  };
  return shape;
}

// The stored form of a new task as the Manager makes it, its files in `dir`.
inline PersistedTaskMeta freshTask(const std::string& dir, const TaskShape& shape) {
  PersistedTaskMeta m;
  m.id = "00112233445566aa";
  m.url = shape.url;
  m.fileName = shape.fileName;
  m.saveDir = dir;
  m.targetPath = dir + "/" + shape.fileName;
  m.partPath = m.targetPath + std::string(kPartFileSuffix);
  m.category = "general";
  m.totalSize = shape.totalSize;
  m.acceptRanges = shape.acceptRanges;
  m.maxConnections = shape.maxConnections;
  m.status = TaskStatus::Queued;
  if (shape.stored) shape.stored(m);
  return m;
}

// What the Manager builds a task with, with short waits and no limit.
inline TaskContext testContext(std::shared_ptr<HttpClient> client) {
  TaskContext c;
  c.clock = systemClock();
  c.client = std::move(client);
  c.globalLimiter = NewRateLimiter(0, systemClock());
  c.timings = fastTimings();
  return c;
}

inline std::shared_ptr<DownloadTask> makeTask(const std::string& dir,
                                              std::shared_ptr<HttpClient> client,
                                              const TaskShape& shape) {
  TaskContext context = testContext(std::move(client));
  if (shape.context) shape.context(context);
  return std::make_shared<DownloadTask>(freshTask(dir, shape), std::move(context));
}

inline TaskStatus statusOf(const DownloadTask& task) {
  return task.status();
}

// Waits until the task has settled in `want`.
inline bool waitForStatus(const DownloadTask& task, TaskStatus want,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  return waitFor([&] { return statusOf(task) == want; }, timeout);
}

// The level must match exactly but the message only at its start, so "[임시파일]" matches whatever
// details follow it.
inline bool hasLog(const TaskSnapshot& s, std::string_view level, std::string_view prefix) {
  for (const auto& e : s.logs) {
    if (e.level == level && std::string_view(e.message).starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace zephyn::test
