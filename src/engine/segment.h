#pragma once
// One byte range of a task. A segment is shared by the task's list, the worker that transfers
// it and, during a split, the worker that cuts it; its hot fields are atomics so that no worker
// takes the task's lock per chunk.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "engine/task_record.h"

namespace zephyn {

class SegmentState {
 public:
  SegmentState(std::int64_t id, std::int64_t start, std::int64_t current, std::int64_t end,
               SegmentStatus status, std::int64_t generation, std::int64_t retries = 0)
      : id(id), start(start), generation(generation), current(current), end(end),
        retries(retries), status_(status) {}
  SegmentState(const SegmentState&) = delete;
  SegmentState& operator=(const SegmentState&) = delete;

  const std::int64_t id;          // from 1, unique within the task
  const std::int64_t start;       // first byte offset; never changes
  const std::int64_t generation;  // 0 for planned segments, +1 per split
  std::atomic<std::int64_t> current;  // next byte offset to fetch
  std::atomic<std::int64_t> end;      // inclusive; -1 until the stream ends; a split lowers it
  std::atomic<std::int64_t> speedBps{0};
  std::atomic<std::int64_t> retries;  // number of the retry attempt last made

  SegmentStatus getStatus() const {
    std::lock_guard lock(statusMu_);
    return status_;
  }
  void setStatus(SegmentStatus status) {
    std::lock_guard lock(statusMu_);
    status_ = status;
  }

  // The end is known and the current offset has passed it.
  bool isFinished() const {
    std::int64_t e = end.load();
    return e >= 0 && current.load() > e;
  }
  // Bytes this segment has put into the part file: current - start, never more than its range.
  std::int64_t contributedBytes() const {
    std::int64_t c = current.load();
    std::int64_t e = end.load();
    if (c <= start) return 0;
    if (e >= 0 && c > e + 1) return e + 1 - start;
    return c - start;
  }

  SegmentSnapshot snapshot() const {
    return SegmentSnapshot{id,      start,     current.load(), end.load(), speedBps.load(),
                           getStatus(), retries.load(), generation};
  }

 private:
  mutable std::mutex statusMu_;  // inner lock: taken under the task's lock, never around it
  SegmentStatus status_;
};

}  // namespace zephyn
