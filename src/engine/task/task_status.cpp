#include "engine/task/task_status.h"

#include <utility>

namespace zephyn {
namespace {

constexpr std::pair<TaskStatus, std::string_view> kTaskStatusNames[] = {
    {TaskStatus::Queued, "queued"},       {TaskStatus::Probing, "probing"},
    {TaskStatus::Running, "running"},     {TaskStatus::Paused, "paused"},
    {TaskStatus::Verifying, "verifying"}, {TaskStatus::Completed, "completed"},
    {TaskStatus::Error, "error"},
};
constexpr std::pair<SegmentStatus, std::string_view> kSegmentStatusNames[] = {
    {SegmentStatus::Streaming, "streaming"}, {SegmentStatus::Retrying, "retrying"},
    {SegmentStatus::Completed, "completed"}, {SegmentStatus::Error, "error"},
    {SegmentStatus::Paused, "paused"},
};

}  // namespace

std::string_view toString(TaskStatus status) {
  for (const auto& [s, name] : kTaskStatusNames) {
    if (s == status) return name;
  }
  return "queued";
}

std::string_view toString(SegmentStatus status) {
  for (const auto& [s, name] : kSegmentStatusNames) {
    if (s == status) return name;
  }
  return "streaming";
}

std::optional<TaskStatus> parseTaskStatus(std::string_view text) {
  for (const auto& [s, name] : kTaskStatusNames) {
    if (name == text) return s;
  }
  return std::nullopt;
}

std::optional<SegmentStatus> parseSegmentStatus(std::string_view text) {
  for (const auto& [s, name] : kSegmentStatusNames) {
    if (name == text) return s;
  }
  return std::nullopt;
}

}  // namespace zephyn
