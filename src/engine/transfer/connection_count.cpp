/*
 * Decides the count a task is created with and the count its plan uses.
 */
#include "engine/transfer/connection_count.h"

#include <algorithm>

namespace zephyn {

std::int64_t connectionsForNewTask(const ConnectionRequest& request,
                                   const HardwareProfile& hardware, std::int64_t defaultSetting) {
  std::int64_t n = request.requested;
  if (n < 1) {
    const bool recommend = request.knownSize > 0 || request.machineCount;
    n = recommend ? recommendationFor(hardware, request.knownSize).count : defaultSetting;
  }
  // Only the upper bound applies here: 50 becomes 32, but a default of 0 passes and
  // connectionsToPlan makes it 8.
  return std::min(n, kMaxConnectionsPerTask);
}

std::int64_t connectionsToPlan(std::int64_t taskConnections) {
  return taskConnections > 0 ? taskConnections : kDefaultPlannedConnections;
}

}  // namespace zephyn
