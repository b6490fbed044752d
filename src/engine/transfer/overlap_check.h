#pragma once
// The overlap check: a ranged request that does not start at the file's first byte asks for the
// bytes just below its offset again, and they must equal what the part file holds there. A
// server that answers a range with the right headers but bytes from another place, or a file
// that changed between two requests on a server without validators, shows as a difference; the
// transfer then starts over as for a changed file. Bytes below an offset that another segment is
// still fetching are checked once they are in (the owner of the segments keeps them till then).
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "engine/transfer/part_file.h"
#include "engine/transfer/segment_outcome.h"

namespace zephyn {

// Null when the part file holds `bytes` at `at`; otherwise how the attempt ends, with the log
// line that tells of a difference in `note`.
std::optional<SegmentOutcome> compareOverlap(const PartFile& file, std::int64_t at,
                                             std::span<const char> bytes,
                                             std::optional<std::string>& note);

}  // namespace zephyn
