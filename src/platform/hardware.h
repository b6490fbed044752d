#pragma once
// What this machine reports about itself: its processor and memory, free space on a volume,
// and the default download folder.
#include <cstdint>
#include <string>

#include "base/machine.h"
#include "platform/process.h"

namespace zephyn {

// Logical processors this process may run on.
std::int64_t availableLogicalProcessors();
// Linux: memory from <procRoot>/meminfo, the processor from <procRoot>/cpuinfo.
HardwareFacts linuxHardwareFacts(const std::string& procRoot, std::int64_t logicalCores);
// macOS: memory and processor from "sysctl".
HardwareFacts macHardwareFacts(const ToolRunner& run, std::int64_t logicalCores);
// The facts of the platform the engine was built for.
HardwareFacts detectHardwareFacts();

// Free and total space of the volume holding `path` (falling back to "/").
DiskSpaceInfo GetDiskSpace(const std::string& path);
// The default download folder, created when missing (see paths.h for where it lies).
std::string DefaultDownloadsDir();

}  // namespace zephyn
