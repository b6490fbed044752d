#pragma once
// Asking a server, before or at the start of a download, what the address leads to.
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"
#include "engine/hardware_profile.h"
#include "net/http_client.h"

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

inline constexpr std::chrono::milliseconds kProbeTimeLimit{12000};
inline constexpr std::string_view kSingleStreamNote =
    "단일 스트림 서버이므로 1 스레드로 연결됩니다.";

struct ProbeOptions {
  std::chrono::milliseconds timeLimit = kProbeTimeLimit;
  std::shared_ptr<const Clock> clock = systemClock();
  // The machine whose connection count is recommended; none: the recommendation is left out.
  const HardwareProfile* hardware = nullptr;
};

// One ranged GET for a single byte (with HEAD fallbacks), bounded by the time limit. `headers`
// replace the probe's own ("User-Agent", "Range", "Accept"). A reply of 400 or more to both
// the GET and its HEAD retry is the error "HTTP <code> (<status text>)"; running out of time
// is a time-limit error, not a cancellation.
Result<ProbeResult> ProbeURL(std::stop_token stop, HttpClient& client, const std::string& url,
                             const StringMap& headers, const ProbeOptions& options = {});

}  // namespace zephyn
