#pragma once
// One byte range of a task. A segment is shared by the task's list, the worker that transfers
// it and, during a split, the worker that cuts it; its hot fields are atomics so that no worker
// takes the task's lock per chunk.
#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <stop_token>

#include "engine/task/task_record.h"

namespace zephyn {

// The least remaining count (end - current) worth a cut: below it a new connection would cost
// more than it gains. A range below it is never cut, so it is also asked for in one request.
inline constexpr std::int64_t kMinRemainingToSplit = 2097152;

class SegmentState {
 public:
  SegmentState(std::int64_t id, std::int64_t start, std::int64_t current, std::int64_t end,
               SegmentStatus status, std::int64_t generation, std::int64_t retries = 0)
      : id(id),
        start(start),
        generation(generation),
        current(current),
        end(end),
        retries(retries),
        status_(status) {}
  SegmentState(const SegmentState&) = delete;
  SegmentState& operator=(const SegmentState&) = delete;

  const std::int64_t id;              // from 1, unique within the task
  const std::int64_t start;           // first byte offset; never changes
  const std::int64_t generation;      // 0 for planned segments, +1 per split
  std::atomic<std::int64_t> current;  // next byte offset to fetch
  std::atomic<std::int64_t> end;      // inclusive; -1 until the stream ends; a split lowers it
  std::atomic<std::int64_t> speedBps{0};
  std::atomic<std::int64_t> retries;  // number of the retry attempt last made
  // Handed back by its worker when the server turned the connection away while others of the
  // task streamed: the range waits, without a worker, for the next worker that runs out of work.
  std::atomic<bool> parked{false};
  // For the stall watch: since when (steady-clock ticks) the attempt under way has been waiting
  // on the network for a byte; kNotWaiting while it works on what came, and between attempts.
  static constexpr std::int64_t kNotWaiting = std::numeric_limits<std::int64_t>::min();
  std::atomic<std::int64_t> waitingSince{kNotWaiting};
  // Bytes of the range that have reached this machine for the attempt under way and wait to be
  // read (as its latest read began); 0 between attempts. A split leaves them to this segment.
  std::atomic<std::int64_t> arrived{0};
  // The last byte (inclusive) that the request under way asks for; -1 when no ranged request
  // is under way. What lies below it is already on its way from the server.
  std::atomic<std::int64_t> requestEnd{-1};

  SegmentStatus getStatus() const {
    std::lock_guard lock(statusMu_);
    return status_;
  }
  void setStatus(SegmentStatus status) {
    std::lock_guard lock(statusMu_);
    status_ = status;
  }

  // The signal of the attempt under way; cutAttempt() fires it (a stall), never the run's.
  void watchAttempt(std::stop_source attempt) {
    std::lock_guard lock(statusMu_);
    attempt_ = std::move(attempt);
  }
  void cutAttempt() {
    std::stop_source attempt;
    {
      std::lock_guard lock(statusMu_);
      attempt = attempt_;
    }
    attempt.request_stop();  // outside the lock: it runs the attempt's stop callbacks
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
    return SegmentSnapshot{id,          start,          current.load(), end.load(), speedBps.load(),
                           getStatus(), retries.load(), generation};
  }

 private:
  mutable std::mutex statusMu_;  // inner lock: taken under the task's lock, never around it
  SegmentStatus status_;
  std::stop_source attempt_{std::nostopstate};
};

}  // namespace zephyn
