#pragma once
// The whole engine state as the API and the event stream show it, with the machine's profile.
#include "base/json.h"
#include "engine/hardware_profile.h"
#include "engine/manager.h"

namespace zephyn::wire {

Json toJson(const GlobalStateSnapshot& snapshot);
// Every member but "tasks", which comes last in the whole snapshot.
Json globalMembersJson(const GlobalStateSnapshot& snapshot);
Json toJson(const HardwareProfile& profile);
Json toJson(const DiskSpaceInfo& disk);

}  // namespace zephyn::wire
