// Placeholder until the HTTP client lands: every request fails.
#include "engine/probe.h"

namespace zephyn {
namespace {
class UnavailableClient : public HttpClient {
 public:
  Result<std::unique_ptr<HttpResponse>> send(const HttpRequest&, std::stop_token) override {
    return failure("HTTP client not available");
  }
};
}  // namespace

std::shared_ptr<HttpClient> NewOptimizedHTTPClient() { return std::make_shared<UnavailableClient>(); }

Json toJson(const ProbeResult&) { return Json::object(); }

Result<ProbeResult> ProbeURL(std::stop_token, HttpClient&, const std::string&, const StringMap&) {
  return failure("probe not available");
}

}  // namespace zephyn
