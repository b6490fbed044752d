// Placeholder until the probe lands.
#include "engine/probe.h"

namespace zephyn {
Json toJson(const ProbeResult&) {
  return Json::object();
}

Result<ProbeResult> ProbeURL(std::stop_token, HttpClient&, const std::string&, const StringMap&) {
  return failure("probe not available");
}

}  // namespace zephyn
