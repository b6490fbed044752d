#pragma once
// Asking a server, before or at the start of a download, what the address leads to.
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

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

// A probe that meets a refusal that may pass (408, 425, 429 or 5xx to both its requests, a
// reset or a time-out before a reply) asks again after each of these waits in turn, or after
// the longer one that the reply's "Retry-After" asks for.
struct ProbeRetries {
  std::vector<std::chrono::milliseconds> waits;  // empty: no retry
  // Told before each wait: the retry's number (from 1), how many there may be, and why.
  std::function<void(int retry, int of, const Error& cause)> onRetry;
};

struct ProbeOptions {
  std::chrono::milliseconds timeLimit = kProbeTimeLimit;  // of each attempt
  ProbeRetries retries = {};
  std::shared_ptr<const Clock> clock;
  // The machine whose connection count is recommended; none: the recommendation is left out.
  const HardwareProfile* hardware = nullptr;
};

// One ranged GET for a single byte (with HEAD fallbacks), bounded by the time limit, and the
// retries the options allow. `headers`
// replace the probe's own ("User-Agent", "Range", "Accept"). A reply of 400 or more to both
// the GET and its HEAD retry is the error "HTTP <code> (<status text>)"; running out of time
// is a time-limit error, not a cancellation.
Result<ProbeResult> ProbeURL(std::stop_token stop, HttpClient& client, const std::string& url,
                             const StringMap& headers, const ProbeOptions& options);

}  // namespace zephyn
