#pragma once
// The figures a task's snapshot derives from its counters: how much of it is in, how far along
// it is, when it will end and how fast it went. Pure arithmetic, for the views and their tests.
#include <cstdint>

#include "engine/task/task_status.h"

namespace zephyn {

struct TaskFigures {
  std::int64_t downloaded = 0;  // never more than a known size
  double progress = 0;          // percent
  std::int64_t etaSeconds = -1;
  std::int64_t avgSpeedBps = 0;  // over the active time; 0 below a fifth of a second
};

TaskFigures taskFigures(TaskStatus status, std::int64_t totalSize, std::int64_t downloaded,
                        std::int64_t speedBps, double activeSeconds);

}  // namespace zephyn
