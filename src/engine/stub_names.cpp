// Placeholder until names, batch patterns and link scanning land.
#include "engine/batch.h"
#include "engine/names.h"
#include "engine/sniffer.h"

namespace zephyn {

std::string fileExtension(std::string_view) { return {}; }
std::string extractFileName(const HttpHeaders&, const std::string&, const std::string&) {
  return "download.bin";
}
std::string SanitizeFileName(std::string_view name) { return name.empty() ? "file.bin" : std::string(name); }
std::string guessExtFromMime(std::string_view) { return {}; }
std::string CategorizeFile(std::string_view, std::string_view) { return "general"; }
std::vector<std::string> ExpandBatchPattern(std::string_view p) { return {std::string(p)}; }
Json toJson(const SniffedLink&) { return Json::object(); }
Result<std::vector<SniffedLink>> SniffWebpageLinks(std::stop_token, HttpClient&, const std::string&) {
  return failure("not available");
}
bool IsLikelyDownloadURL(std::string_view) { return false; }

}  // namespace zephyn
