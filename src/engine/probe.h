#pragma once
// Asking a server, before or at the start of a download, what the address leads to.
#include <cstdint>
#include <stop_token>
#include <string>

#include "base/json.h"
#include "engine/http_client.h"

namespace zephyn {

struct ProbeResult {
  std::string finalUrl;
  std::string fileName;
  std::int64_t totalSize = -1;
  bool acceptRanges = false;
  std::string contentType;
  std::string etag;
  std::string lastModified;
  std::string server;
  std::string category;
  std::string statusMessage;
  std::int64_t recommendedThreads = 1;
  std::string recommendationNote;
};

Json toJson(const ProbeResult& result);

// One ranged GET for a single byte (with HEAD fallbacks), bounded by 12 seconds.
Result<ProbeResult> ProbeURL(std::stop_token stop, HttpClient& client, const std::string& url,
                             const StringMap& headers);

}  // namespace zephyn
