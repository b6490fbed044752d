#pragma once
// The body of a request that creates a task ("/api/tasks").
#include "base/json.h"
#include "engine/manager.h"

namespace zephyn::wire {

// Reads a request from a JSON body's value; false on a decoding failure.
bool fromJson(const Json& json, CreateTaskRequest& out);

}  // namespace zephyn::wire
