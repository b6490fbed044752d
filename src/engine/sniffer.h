#pragma once
// Finding download addresses in text: file links on a web page, and clipboard text that looks
// like a download.
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "engine/http_client.h"

namespace zephyn {

struct SniffedLink {
  std::string url;
  std::string fileName;
  std::string extension;  // lower case, without the dot
  std::string category;
  std::string label;
};
Json toJson(const SniffedLink& link);

// Fetches the page (15 s, at most 4 MiB read) and lists its file links in document order.
Result<std::vector<SniffedLink>> SniffWebpageLinks(std::stop_token stop, HttpClient& client,
                                                   const std::string& pageUrl);

// An http(s) address of 10 to 2048 bytes, without white space, whose path ends in a known
// download extension.
bool IsLikelyDownloadURL(std::string_view text);

}  // namespace zephyn
