#pragma once
// A task as the API shows it: every reply that carries tasks and the event stream.
#include "base/json.h"
#include "engine/task/task_record.h"

namespace zephyn::wire {

Json toJson(const TaskSnapshot& snapshot);
// The change stream's entry: the same members without "logs" and "speedHistory", and without
// "segments" once the task is completed (the page asks for those of the task it shows).
Json toLightJson(const TaskSnapshot& snapshot);

}  // namespace zephyn::wire
