#pragma once
// Finding download addresses in text: file links on a web page, and clipboard text that looks
// like a download.
#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/timer.h"
#include "base/json.h"
#include "net/http_client.h"
#include "net/url.h"

namespace zephyn {

struct SniffedLink {
  std::string url;
  std::string fileName;
  std::string extension;  // lower case, without the dot
  std::string category;
  std::string label;
};

inline constexpr std::size_t kMaxScannedPageBytes = 4 * 1024 * 1024;
inline constexpr std::chrono::seconds kPageScanTimeLimit{15};

// Fetches the page (15 s on the clock, at most 4 MiB read) and lists its file links in document
// order. Any status is scanned: error pages often still carry the links.
// The time limit waits on `timer`.
Result<std::vector<SniffedLink>> SniffWebpageLinks(std::stop_token stop, HttpClient& client,
                                                   const std::string& pageUrl, Timer& timer);
// The same with a time limit of the caller's choosing.
Result<std::vector<SniffedLink>> sniffWebpageLinksWithin(std::stop_token stop, HttpClient& client,
                                                         const std::string& pageUrl,
                                                         std::chrono::milliseconds limit,
                                                         Timer& timer);

// The file links that href, src and data-src attributes in `pageText` name, resolved against
// `base`: http(s) only, each address once at its first place, page and script links left out.
std::vector<SniffedLink> scanPageLinks(std::string_view pageText, const Url& base);

// An http(s) address of 10 to 2048 bytes, without white space, whose path ends in a known
// download extension.
bool IsLikelyDownloadURL(std::string_view text);

}  // namespace zephyn
