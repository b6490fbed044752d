#pragma once
// A scripted HttpClient for deterministic transfer tests: each request goes to a handler that
// says what comes back, and how the body misbehaves (breaks, ends early, stalls).
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "net/http_client.h"
#include "engine/transfer/segment_reply.h"

namespace zephyn::test {

struct FakeReply {
  FakeReply(int status = 200, std::vector<std::pair<std::string, std::string>> headers = {},
            std::string body = {})
      : status(status), headers(std::move(headers)), body(std::move(body)) {}

  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::int64_t contentLength = -2;        // -2: the body's size
  std::optional<std::size_t> failAfter;   // a read error once this many bytes were delivered
  std::optional<std::size_t> endAfter;    // a clean end of stream after this many bytes
  std::optional<std::size_t> stallAfter;  // blocks until the request is cancelled
  bool stallHead = false;                 // send() itself blocks until then
  std::string finalUrl;                   // after redirects; empty: the request's address
  std::size_t chunk = 16384;              // most bytes one read delivers
  std::function<void(std::size_t delivered)> beforeRead;  // runs before each read
};

using FakeHandler = std::function<Result<FakeReply>(const HttpRequest& request, int index)>;

class FakeHttpClient : public HttpClient {
 public:
  explicit FakeHttpClient(FakeHandler handler) : handler_(std::move(handler)) {}

  Result<std::unique_ptr<HttpResponse>> send(const HttpRequest& request,
                                             std::stop_token stop) override {
    int index = 0;
    {
      std::lock_guard lock(mu_);
      index = static_cast<int>(requests_.size());
      requests_.push_back(request);
    }
    if (stop.stop_requested()) return failure(Error::cancelled());
    auto reply = handler_(request, index);
    if (!reply) return failure(reply.error());
    if (reply->stallHead) waitForCancellation(stop);
    if (stop.stop_requested()) return failure(Error::cancelled());
    if (reply->finalUrl.empty()) reply->finalUrl = request.url;
    return std::unique_ptr<HttpResponse>(new Response(std::move(*reply), stop));
  }

  std::vector<HttpRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int requestCount() {
    std::lock_guard lock(mu_);
    return static_cast<int>(requests_.size());
  }
  // The "Range" header of every request so far ("" when none).
  std::vector<std::string> ranges() {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.headers.get("Range").value_or(""));
    return out;
  }

 private:
  static void waitForCancellation(std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, stop, [] { return false; });
  }

  class Response : public HttpResponse {
   public:
    Response(FakeReply reply, std::stop_token stop) : reply_(std::move(reply)), stop_(stop) {
      status = reply_.status;
      statusText = std::to_string(reply_.status);
      finalUrl = reply_.finalUrl;
      for (const auto& [k, v] : reply_.headers) headers.add(k, v);
      contentLength = reply_.contentLength == -2 ? static_cast<std::int64_t>(reply_.body.size())
                                                 : reply_.contentLength;
    }

    BodyRead read(std::span<char> buffer) override {
      if (reply_.beforeRead) reply_.beforeRead(delivered_);
      if (stop_.stop_requested()) return {0, false, Error::cancelled()};
      if (reply_.stallAfter && delivered_ >= *reply_.stallAfter) {
        waitForCancellation(stop_);
        return {0, false, Error::cancelled()};
      }
      std::size_t limit = reply_.body.size();
      for (auto cap : {reply_.failAfter, reply_.endAfter, reply_.stallAfter}) {
        if (cap) limit = std::min(limit, *cap);
      }
      if (delivered_ >= limit) {
        if (reply_.failAfter && delivered_ >= *reply_.failAfter) {
          return {0, false, Error("connection reset by peer")};
        }
        return {0, true, std::nullopt};
      }
      std::size_t n = std::min({buffer.size(), reply_.chunk, limit - delivered_});
      std::memcpy(buffer.data(), reply_.body.data() + delivered_, n);
      delivered_ += n;
      return {n, false, std::nullopt};
    }

   private:
    FakeReply reply_;
    std::stop_token stop_;
    std::size_t delivered_ = 0;
  };

  FakeHandler handler_;
  std::mutex mu_;
  std::vector<HttpRequest> requests_;
};

// How the fake server holds its resource.
struct ServedResource {
  explicit ServedResource(std::string data = {}, bool ranges = true, std::string etag = {},
                          std::string lastModified = {})
      : data(std::move(data)),
        ranges(ranges),
        etag(std::move(etag)),
        lastModified(std::move(lastModified)) {}

  std::string data;
  bool ranges = true;  // honours "Range"
  std::string etag;
  std::string lastModified;
};

// A well-behaved server: 206 with "Content-Range" for a satisfiable range (unless "If-Range"
// names another version), 200 with the whole resource otherwise.
inline FakeReply serve(const ServedResource& res, const HttpRequest& request) {
  FakeReply reply;
  if (!res.etag.empty()) reply.headers.emplace_back("ETag", res.etag);
  if (!res.lastModified.empty()) reply.headers.emplace_back("Last-Modified", res.lastModified);
  reply.headers.emplace_back("Content-Type", "application/octet-stream");
  auto range = request.headers.get("Range");
  bool useRange = res.ranges && range.has_value();
  if (auto ifRange = request.headers.get("If-Range"); useRange && ifRange) {
    useRange = *ifRange == res.etag || *ifRange == res.lastModified;
  }
  if (useRange) {
    // "bytes=a-b" or "bytes=a-"
    std::string_view asked = *range;
    asked.remove_prefix(std::strlen("bytes="));
    auto dash = asked.find('-');
    auto start = parseInt64(asked.substr(0, dash)).value_or(0);
    auto last = dash + 1 < asked.size() ? parseInt64(asked.substr(dash + 1)).value_or(0)
                                       : static_cast<long long>(res.data.size()) - 1;
    last = std::min<long long>(last, static_cast<long long>(res.data.size()) - 1);
    if (start >= static_cast<long long>(res.data.size()) || start > last) {
      reply.status = 416;
      return reply;
    }
    reply.status = 206;
    reply.body = res.data.substr(static_cast<std::size_t>(start),
                                 static_cast<std::size_t>(last - start + 1));
    reply.headers.emplace_back("Content-Range",
                               fmt::format("bytes {}-{}/{}", start, last, res.data.size()));
    return reply;
  }
  reply.status = 200;
  reply.body = res.data;
  return reply;
}

// Bytes that differ from offset to offset, so that a misplaced range shows.
inline std::string patternBytes(std::size_t size, unsigned seed = 1) {
  std::string out(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return out;
}

}  // namespace zephyn::test
