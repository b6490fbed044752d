#pragma once
// A task as the API shows it: every reply that carries tasks and the event stream.
#include "base/json.h"
#include "engine/task_record.h"

namespace zephyn::wire {

Json toJson(const TaskSnapshot& snapshot);

}  // namespace zephyn::wire
