#pragma once
// The replies of the probe and of the page scan.
#include "base/json.h"
#include "engine/probe.h"
#include "engine/sniffer.h"

namespace zephyn::wire {

Json toJson(const ProbeResult& result);
Json toJson(const SniffedLink& link);

}  // namespace zephyn::wire
