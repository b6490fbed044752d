#include "engine/probe.h"
#include "base/messages.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "engine/names.h"
#include "engine/transfer/reply_status.h"

namespace zephyn {
namespace {

// The probe's time limit on its clock.
struct ProbeDeadline {
  const Clock& clock;
  Clock::TimePoint at;

  // The time left, never less than one millisecond so that a spent limit still ends the
  // request as a time-limit failure.
  std::chrono::milliseconds left() const {
    auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(at - clock.now());
    return std::max(rest, std::chrono::milliseconds(1));
  }
};

HttpRequest probeRequest(const std::string& method, const std::string& url,
                         const ProbeDeadline& deadline) {
  HttpRequest request;
  request.method = method;
  request.url = url;
  request.totalTimeout = deadline.left();
  request.headers.set("User-Agent", kEngineUserAgent);
  return request;
}

// The size a probe finds is the size of the file as stored, never of a compressed form of it:
// a caller's "Accept-Encoding" gives way, as in every request of a download.
void askForTheFileAsStored(HttpRequest& request) {
  request.headers.set("Accept-Encoding", "identity");
}

HttpRequest rangedGet(const std::string& url, const StringMap& extra,
                      const ProbeDeadline& deadline) {
  HttpRequest request = probeRequest("GET", url, deadline);
  request.headers.set("Range", "bytes=0-0");
  request.headers.set("Accept", "*/*");
  for (const auto& [name, value] : extra) {
    if (!isBlank(name) && !isBlank(value))
      request.headers.set(canonicalHeaderKey(trim(name)), value);
  }
  askForTheFileAsStored(request);
  return request;
}

HttpRequest headRetry(const std::string& url, const StringMap& extra,
                      const ProbeDeadline& deadline) {
  HttpRequest request = probeRequest("HEAD", url, deadline);
  for (const auto& [name, value] : extra) {
    if (!isBlank(name)) request.headers.set(canonicalHeaderKey(trim(name)), value);
  }
  askForTheFileAsStored(request);
  return request;
}

// The total after the last "/" of a Content-Range; -1 for "*" or anything but a number of 1
// or more.
std::int64_t sizeFromContentRange(std::string_view contentRange) {
  auto slash = contentRange.rfind('/');
  std::string_view total =
      trimView(slash == std::string_view::npos ? contentRange : contentRange.substr(slash + 1));
  auto n = parseInt64(total);
  return n && *n >= 1 ? *n : -1;
}

std::string mediaTypeOf(const HttpHeaders& headers) {
  std::string type = headers.get("Content-Type").value_or("");
  if (auto semicolon = type.find(';'); semicolon != std::string::npos) {
    type = trim(std::string_view(type).substr(0, semicolon));
  }
  return type;
}

bool hasExtension(std::string_view name) {
  auto slash = name.rfind('/');
  return name.find('.', slash == std::string_view::npos ? 0 : slash + 1) != std::string_view::npos;
}

// What a reply below 400 tells of the resource.
ProbeResult describe(const HttpResponse& answer, HttpClient& client, const std::string& url,
                     const ProbeDeadline& deadline, const ProbeOptions& options,
                     std::stop_token stop) {
  ProbeResult result;
  result.finalUrl = answer.finalUrl;
  const HttpHeaders& h = answer.headers;
  auto contentRange = h.get("Content-Range");
  std::int64_t size = contentRange ? sizeFromContentRange(*contentRange) : -1;
  const bool rangeSignal = contentRange.has_value() || answer.status == 206 ||
                           equalsIgnoreCase(h.get("Accept-Ranges").value_or(""), "bytes");
  if (size < 0 && answer.contentLength > 0 && answer.status != 206) size = answer.contentLength;
  if (size < 0) {
    // Fallback for servers that tell the length only to HEAD; its failures are not the probe's.
    if (auto head = client.send(probeRequest("HEAD", result.finalUrl, deadline), stop);
        head && (*head)->contentLength >= 1) {
      size = (*head)->contentLength;
    }
  }

  std::string name = extractFileName(h, result.finalUrl, url);
  result.contentType = mediaTypeOf(h);
  if (!hasExtension(name) && !result.contentType.empty())
    name += guessExtFromMime(result.contentType);
  result.category = CategorizeFile(name, result.contentType);
  if (options.hardware && rangeSignal) {
    ThreadRecommendation r = recommendationFor(*options.hardware, size);
    result.recommendedThreads = r.count;
    result.recommendationNote = r.note;
  } else if (options.hardware) {
    result.recommendedThreads = 1;
    result.recommendationNote = std::string(text(Msg::SingleStreamNote));
  }
  result.fileName = SanitizeFileName(name);
  result.totalSize = size;
  result.acceptRanges = rangeSignal && size > 0;
  result.etag = h.get("ETag").value_or("");
  result.lastModified = h.get("Last-Modified").value_or("");
  result.server = h.get("Server").value_or("");
  result.statusMessage = answer.statusText;
  return result;
}

// One probe's end: its result, and whether its failure may pass.
struct ProbeAttempt {
  Result<ProbeResult> result;
  bool passing = false;
  std::chrono::milliseconds retryAfter{0};
};

ProbeAttempt failedAttempt(Error error) {
  const bool passing = !error.isCancellation() && (error.is(ErrorKind::DeadlineExceeded) ||
                                                   error.is(ErrorKind::ConnectionLost));
  return ProbeAttempt{failure(std::move(error)), passing};
}

ProbeAttempt refusedAttempt(const HttpResponse& answer, const Clock& clock) {
  ProbeAttempt attempt{failure(fmt::format("HTTP {} ({})", answer.status, answer.statusText))};
  attempt.passing = honoursRetryAfter(answer.status);
  if (auto value = answer.headers.get("Retry-After"); value && attempt.passing) {
    attempt.retryAfter = retryAfterWait(*value, clock.wallNow()).value_or(attempt.retryAfter);
  }
  return attempt;
}

ProbeAttempt probeOnce(std::stop_token stop, HttpClient& client, const std::string& url,
                       const StringMap& headers, const ProbeOptions& options) {
  const ProbeDeadline deadline{*options.clock, options.clock->now() + options.timeLimit};
  auto sent = client.send(rangedGet(url, headers, deadline), stop);
  if (!sent) return failedAttempt(sent.error());
  std::unique_ptr<HttpResponse> answer = std::move(*sent);

  if (answer->status >= 400) {
    auto head = client.send(headRetry(url, headers, deadline), stop);
    if (head && (*head)->status < 400) answer = std::move(*head);
    if (answer->status >= 400) return refusedAttempt(*answer, *options.clock);
  }
  return ProbeAttempt{describe(*answer, client, url, deadline, options, stop)};
}

}  // namespace

Result<ProbeResult> ProbeURL(std::stop_token stop, HttpClient& client, const std::string& url,
                             const StringMap& headers, const ProbeOptions& options) {
  const std::vector<std::chrono::milliseconds>& waits = options.retries.waits;
  const int allowed = static_cast<int>(waits.size());
  for (int retry = 0;; ++retry) {
    ProbeAttempt attempt = probeOnce(stop, client, url, headers, options);
    if (attempt.result || !attempt.passing || retry == allowed) return std::move(attempt.result);
    if (options.retries.onRetry)
      options.retries.onRetry(retry + 1, allowed, attempt.result.error());
    const auto wait = std::max(waits[static_cast<std::size_t>(retry)], attempt.retryAfter);
    if (!options.clock->sleepFor(stop, wait)) return failure(Error::cancelled());
  }
}

}  // namespace zephyn
