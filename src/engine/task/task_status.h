#pragma once
// The statuses of a task and of its segments, as the API, the state file and the interface
// spell them.
#include <optional>
#include <string_view>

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
// What a pause stops: a run in progress before its digests, or a place in the queue.
inline bool canBePaused(TaskStatus s) {
  return s == TaskStatus::Running || s == TaskStatus::Probing || s == TaskStatus::Queued;
}

}  // namespace zephyn
