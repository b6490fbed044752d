/*
 * Caps the byte count at a known size first, so that percentage, remaining time and average speed
 * all start from the same figure.
 */
#include "engine/task/task_figures.h"

#include <algorithm>

namespace zephyn {

TaskFigures taskFigures(TaskStatus status, std::int64_t total, std::int64_t done,
                        std::int64_t speedBps, double activeSeconds) {
  TaskFigures f;
  if (total > 0 && total < done) done = total;
  f.downloaded = done;
  if (total > 0) {
    f.progress = std::min(100.0, static_cast<double>(done) / static_cast<double>(total) * 100);
  } else {
    f.progress = status == TaskStatus::Completed ? 100 : 0;
  }
  // With a total of 0 or -1 the last test fails, leaving -1; 1000 bytes left at 300 a second give
  // 3.
  if (status == TaskStatus::Running && speedBps > 0 && done < total) {
    f.etaSeconds = (total - done) / speedBps;
  } else if (status == TaskStatus::Completed) {
    f.etaSeconds = 0;
  }
  if (activeSeconds > 0.2 && done > 0) {
    f.avgSpeedBps = static_cast<std::int64_t>(static_cast<double>(done) / activeSeconds);
  }
  return f;
}

}  // namespace zephyn
