// Placeholder until link scanning lands.
#include "engine/sniffer.h"

namespace zephyn {

Json toJson(const SniffedLink&) { return Json::object(); }
Result<std::vector<SniffedLink>> SniffWebpageLinks(std::stop_token, HttpClient&, const std::string&) {
  return failure("not available");
}
bool IsLikelyDownloadURL(std::string_view) { return false; }

}  // namespace zephyn
