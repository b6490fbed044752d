#pragma once
// The settings as the API shows them and takes them.
#include "base/json.h"
#include "engine/settings.h"

namespace zephyn::wire {

Json toJson(const Settings& settings);
// Reads members over `out` (absent members keep their values); false on a wrong type.
bool fromJson(const Json& json, Settings& out);

}  // namespace zephyn::wire
