#pragma once
// Limits the system places on the process.
#include <cstdint>

#include "base/error.h"

namespace zephyn {

// Raises the soft limit on open files to the hard limit (on macOS at most OPEN_MAX), so that
// many local clients and download connections do not run the process out of descriptors.
// Returns the soft limit now in force.
Result<std::int64_t> raiseOpenFileLimit();

}  // namespace zephyn
