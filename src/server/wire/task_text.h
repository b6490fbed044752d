#pragma once
// A task's API JSON written straight into text, without building a JSON value first: the same
// bytes as encodeCompact(toJson(...)) and encodeCompact(toLightJson(...)) (a test pins it), at a
// fraction of the cost, for the cache that encodes ten thousand tasks at start.
#include <string>

#include "engine/task/task_record.h"

namespace zephyn::wire {

void appendWholeText(std::string& out, const TaskSnapshot& snapshot);
void appendLightText(std::string& out, const TaskSnapshot& snapshot);

// A JSON string as encodeCompact writes it.
void appendStringText(std::string& out, std::string_view text);

}  // namespace zephyn::wire
