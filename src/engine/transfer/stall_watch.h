#pragma once
// The stall watch of a transfer phase: an attempt that has waited on the network for a byte
// longer than the stall limit (a server that keeps the connection open and sends nothing, also
// before the reply's head) is cut off, and its segment tries again from where it is.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

#include "base/clock.h"
#include "engine/transfer/segment.h"

namespace zephyn {

// The segments whose attempt has been waiting since `due` (steady-clock ticks) or earlier.
using WaitingSegments = std::function<std::vector<std::shared_ptr<SegmentState>>(std::int64_t due)>;

// Until the signal fires, looks a few times per limit and cuts off what has waited too long.
void runStallWatch(std::stop_token stop, const Clock& clock, std::chrono::nanoseconds limit,
                   const WaitingSegments& waiting);

}  // namespace zephyn
