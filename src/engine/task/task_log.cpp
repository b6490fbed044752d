/*
 * Splits a clock reading into local time of day and milliseconds, zero-padded to fixed width.
 */
#include "engine/task/task_log.h"

#include <ctime>

#include <fmt/format.h>

namespace zephyn {

std::string logTimeText(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  std::time_t t = system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  // Only the part within the second: 5042 gives 42, printed as 042.
  auto ms = duration_cast<milliseconds>(when.time_since_epoch()).count() % 1000;
  return fmt::format("{:02}:{:02}:{:02}.{:03}", local.tm_hour, local.tm_min, local.tm_sec, ms);
}

}  // namespace zephyn
