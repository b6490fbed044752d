#pragma once
// How many connections a download uses. The count a task is created with and the count its
// plan falls back to are decided here and nowhere else.
#include <cstdint>

#include "engine/hardware_profile.h"

namespace zephyn {

inline constexpr std::int64_t kMaxConnectionsPerTask = 32;
inline constexpr std::int64_t kDefaultPlannedConnections = 8;

struct ConnectionRequest {
  std::int64_t requested = 0;  // the creator's own count; 0 or less: none given
  std::int64_t knownSize = 0;  // the size known at creation; 0 or less: unknown
  bool machineCount = false;   // the machine's recommendation even when the size is unknown
};

// The creator's count when it gives one; otherwise the machine's recommendation when the size
// is known (or asked for), else the default setting; never more than 32.
std::int64_t connectionsForNewTask(const ConnectionRequest& request,
                                   const HardwareProfile& hardware, std::int64_t defaultSetting);

// At most how many segments a plan cuts: the task's own count, 8 for a task without one.
std::int64_t connectionsToPlan(std::int64_t taskConnections);

}  // namespace zephyn
