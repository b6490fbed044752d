// Placeholder until batch patterns and link scanning land.
#include "engine/batch.h"
#include "engine/sniffer.h"

namespace zephyn {

std::vector<std::string> ExpandBatchPattern(std::string_view p) { return {std::string(p)}; }
Json toJson(const SniffedLink&) { return Json::object(); }
Result<std::vector<SniffedLink>> SniffWebpageLinks(std::stop_token, HttpClient&, const std::string&) {
  return failure("not available");
}
bool IsLikelyDownloadURL(std::string_view) { return false; }

}  // namespace zephyn
