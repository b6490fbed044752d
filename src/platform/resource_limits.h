#pragma once
// Limits the system places on the process.
#include <cstdint>

#include "base/error.h"

namespace zephyn {

// Raises the soft limit on open files to the hard limit (on macOS at most OPEN_MAX), so that
// many local clients and download connections do not run the process out of descriptors.
// Returns the soft limit now in force.
Result<std::int64_t> raiseOpenFileLimit();

// Bounds the number of glibc malloc arenas, unless MALLOC_ARENA_MAX says otherwise. glibc gives
// up to eight arenas per core to threads that allocate, so hundreds of short-lived transfer
// threads would each keep memory in an arena of their own. Does nothing under another malloc.
void boundMallocArenas();

}  // namespace zephyn
