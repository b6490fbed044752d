// The engine's HTTP client on libcurl: request checks, the IPv4-first dial, redirects and the
// pull-style reply body. The curl calls themselves live in curl_exchange.cpp.
#include <algorithm>
#include <cctype>
#include <mutex>

#include <fmt/format.h>

#include "base/strings.h"
#include "net/curl_exchange.h"
#include "net/http_status.h"
#include "net/proxy_env.h"
#include "net/redirect_policy.h"

namespace zephyn {
namespace {

using curl::Deadline;
using curl::Exchange;
using curl::Outcome;

// What a redirect reply may still read so that its connection is reused.
constexpr std::size_t kRedirectDrainLimit = 64 * 1024;
constexpr std::chrono::milliseconds kRedirectDrainBudget{1000};

// Used for both the method and header names. An empty string fails, and so does "GET /x", since
// neither the space nor the slash is in the set. The cast matters: isalnum on a negative char is
// undefined, and bytes above 127 are negative where char is signed.
bool isToken(std::string_view s) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           kSpecials.find(c) != std::string_view::npos;
  });
}

// CR or LF would end the header line early and let the rest of the value pass as further headers;
// NUL would cut a C string short. An empty value is accepted.
bool isFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// "Get", "Head": how errors name the request.
std::string operationName(std::string_view method) {
  std::string op = toLower(method);
  if (!op.empty()) op[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(op[0])));
  return op;
}

// Carries no error kind. Callers that need one take this message and wrap it in a new Error with
// the kind they want.
Error requestError(const HopRequest& hop, std::string_view detail) {
  return Error(fmt::format("{} \"{}\": {}", operationName(hop.method), hop.urlText, detail));
}

Error timeLimitError(const HopRequest& hop) {
  return Error(
      fmt::format("{} \"{}\": request time limit exceeded", operationName(hop.method), hop.urlText),
      ErrorKind::DeadlineExceeded);
}

bool isRedirectStatus(int status) {
  return status >= 300 && status < 400;
}

// Called when the status is not one to follow or its Location is empty, so a followed status here
// means the Location was missing. The trim drops the space left over when neither the server nor
// the phrase table gives a reason.
std::string unfollowableRedirect(int status, std::string_view reason) {
  if (reason.empty()) reason = httpReasonPhrase(status);
  const std::string reply = trim(fmt::format("{} {}", status, reason));
  if (isFollowedRedirect(status)) return fmt::format("redirect {} without a Location", reply);
  return fmt::format("redirect {} cannot be followed", reply);
}

Result<HopRequest> firstHop(const HttpRequest& request) {
  HopRequest hop;
  // The method and URL text are set before any check because requestError reads them from the hop.
  hop.method = request.method.empty() ? "GET" : request.method;
  hop.urlText = request.url;
  hop.body = request.body;
  if (!isToken(hop.method)) return failure(fmt::format("invalid method {}", quoted(hop.method)));
  auto url = parseUrl(request.url);
  if (!url) return failure(url.error());
  hop.url = *url;
  if (hop.url.scheme != "http" && hop.url.scheme != "https") {
    return failure(
        requestError(hop, fmt::format("unsupported protocol scheme \"{}\"", hop.url.scheme)));
  }
  if (hop.url.host.empty()) return failure(requestError(hop, "no Host in request URL"));
  for (const auto& [name, value] : request.headers.fields()) {
    if (!isToken(name)) return failure(fmt::format("invalid header field name {}", quoted(name)));
    if (!isFieldValue(value)) {
      return failure(fmt::format("invalid header field value for {}", quoted(name)));
    }
    hop.headers.add(name, value);
  }
  return hop;
}

std::string originOf(const Url& url, const std::string& proxy) {
  std::string port = url.port.empty() ? (url.scheme == "https" ? "443" : "80") : url.port;
  std::string origin = fmt::format("{}://{}:{}", url.scheme, toLower(url.host), port);
  if (!proxy.empty()) origin += " via " + proxy;
  return origin;
}

// Decides whether the request may be tried again over any address family. A timeout result can
// also come after the request went out, when a repeat could make the server act twice; the
// requestSent check rules that out.
bool isDialFailure(const Exchange& ex) {
  if (ex.requestSent()) return false;
  switch (ex.result()) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
      return true;
    default:
      return false;
  }
}

class CurlResponse final : public HttpResponse {
 public:
  CurlResponse(std::unique_ptr<Exchange> exchange, const HopRequest& hop, Deadline deadline)
      : exchange_(std::move(exchange)), hop_(hop), deadline_(deadline) {
    // Reads from exchange_, since the parameter has already been moved from. The head is complete
    // by now, so these fields stay fixed while the body is read.
    status = exchange_->status();
    std::string_view phrase = exchange_->reason();
    if (phrase.empty()) phrase = httpReasonPhrase(status);
    statusText = trim(fmt::format("{} {}", status, phrase));
    finalUrl = hop.urlText;
    headers = exchange_->headers();
    contentLength = exchange_->contentLength();
  }

  std::int64_t bufferedBytes() const override { return exchange_->buffered(); }

  BodyRead read(std::span<char> buffer) override {
    // Needs a name of its own: BufferSource keeps only the address of the callable, which must
    // live until the read returns.
    auto given = [buffer] { return buffer; };
    return readOnArrival(BufferSource(given));
  }

  BodyRead readOnArrival(const BufferSource& buffer) override {
    BodyRead out;
    // The byte count is written straight into the result, so bytes delivered before a failure are
    // still reported beside the error.
    switch (exchange_->read(buffer, deadline_, out.bytes)) {
      case Outcome::Ready:
        break;
      case Outcome::Ended:
        if (exchange_->result() == CURLE_OK) {
          out.endOfStream = true;
        } else {
          out.error = Error(exchange_->failureText(), exchange_->bodyFailureKind());
        }
        break;
      case Outcome::Cancelled:
        out.error = Error::cancelled();
        break;
      case Outcome::TimedOut:
      case Outcome::HeaderTimeout:
        out.error = timeLimitError(hop_);
        break;
    }
    return out;
  }

 private:
  std::unique_ptr<Exchange> exchange_;
  HopRequest hop_;
  Deadline deadline_;
};

class CurlHttpClient final : public HttpClient {
 public:
  // Proxies and trust are settled once here and serve every request. The pool is shared with each
  // exchange, so a reply that outlives the client can still give its slot back.
  explicit CurlHttpClient(const HttpClientOptions& options)
      : options_(options),
        proxies_(ProxyEnvironment::fromProcess()),
        trust_(options.trust.value_or(TlsTrust::fromProcess())),
        pool_(std::make_shared<curl::SlotPool>(curl::PoolLimits{})) {}

  Result<std::unique_ptr<HttpResponse>> send(const HttpRequest& request,
                                             std::stop_token stop) override {
    if (stop.stop_requested()) return failure(Error::cancelled());
    auto first = firstHop(request);
    if (!first) return failure(first.error());
    Deadline deadline;
    // Fixed once, before the first hop: all redirects, both dial attempts and the later body reads
    // draw on this one limit instead of starting it anew.
    if (request.totalTimeout) deadline = curl::SteadyClock::now() + *request.totalTimeout;

    HopRequest hop = std::move(*first);
    if (auto refused = selfFetchRefusal(hop)) return failure(*refused);
    // A copy, because hop is replaced on each redirect while redirectRequest needs the first URL
    // as well as the current one.
    const Url initial = hop.url;
    for (int redirects = 0;; ++redirects) {
      auto exchange = exchangeHeaders(hop, stop, deadline);
      if (!exchange) return failure(exchange.error());
      const int status = (*exchange)->status();
      if (!isRedirectStatus(status)) {
        // A body whose length cannot be told would be cut short or run over, and a length
        // taken as a file's size would make a wrong file complete.
        if (auto length = declaredContentLength((*exchange)->headers()); !length) {
          return failure(Error(requestError(hop, length.error().message()).message(),
                               ErrorKind::MalformedReply));
        }
        return std::make_unique<CurlResponse>(std::move(*exchange), hop, deadline);
      }
      // A redirect that leads nowhere has no body worth keeping: taken as the file, it would
      // end as an empty download.
      const std::string location = trim((*exchange)->headers().get("Location").value_or(""));
      if (!isFollowedRedirect(status) || location.empty()) {
        return failure(requestError(hop, unfollowableRedirect(status, (*exchange)->reason())));
      }
      auto next = redirectRequest(hop, initial, status, location);
      if (!next) return failure(requestError(hop, next.error().message()));
      // Tested only once another redirect has arrived. With a limit of 10, up to 11 requests go
      // out, and the redirect in the eleventh reply fails with "stopped after 10 redirects",
      // naming the address it pointed to. A limit of 0 fails on the first redirect.
      if (redirects == options_.maxRedirects) {
        return failure(requestError(*next, fmt::format("stopped after {} redirects", redirects)));
      }
      // A server elsewhere may redirect back to the engine, so the check made on the first address
      // is repeated before each further dial.
      if (auto refused = selfFetchRefusal(*next)) return failure(*refused);
      (*exchange)->discardBody(kRedirectDrainLimit, kRedirectDrainBudget);
      // Gives the slot back before the next hop asks for one, so a redirect within the same origin
      // can travel over the same connection.
      exchange->reset();
      hop = std::move(*next);
    }
  }

 private:
  // Judges the URL before anything is dialled. A name that proves to lead to this machine only
  // once connected is caught by refusedLocalPort, set in exchangeHeaders.
  std::optional<Error> selfFetchRefusal(const HopRequest& hop) const {
    if (!isEngineAddress(hop.url, options_.enginePort)) return std::nullopt;
    return requestError(hop,
                        fmt::format("refused: the address leads to this engine itself (port {})",
                                    options_.enginePort));
  }

  // One hop up to its reply's headers; the first dial goes over IPv4 only.
  Result<std::unique_ptr<Exchange>> exchangeHeaders(const HopRequest& hop, std::stop_token stop,
                                                    Deadline deadline) {
    curl::ExchangeSetup setup;
    setup.request = &hop;
    // Looked up for each hop, as a redirect may change the scheme or host and with it the proxy.
    setup.proxy = proxies_.proxyFor(hop.url);
    setup.headerTimeout = options_.responseHeaderTimeout;
    setup.trust = &trust_;
    // For the test file the port stays 0, which accepts any peer; otherwise the speed test could
    // not download from its own engine.
    if (!isEngineTestFile(hop.url.path)) setup.refusedLocalPort = options_.enginePort;
    const std::string origin = originOf(hop.url, setup.proxy);
    // At most two attempts, each with a new Exchange; the failed one is destroyed at the end of
    // its pass and its slot returned first. With the default limits the IPv4 dial gets 4 s and the
    // second 10 s, both still under the caller's deadline. Taking the smaller value keeps a
    // connectTimeout of 2 s from being stretched to 4 s on the first pass.
    for (bool ipv4Only : {true, false}) {
      setup.ipv4Only = ipv4Only;
      setup.connectTimeout = ipv4Only ? std::min(options_.ipv4Timeout, options_.connectTimeout)
                                      : options_.connectTimeout;
      auto exchange = std::make_unique<Exchange>(pool_, origin);
      exchange->begin(setup, stop);
      switch (exchange->awaitHeaders(deadline)) {
        case Outcome::Ready:
          return exchange;
        case Outcome::Cancelled:
          return failure(Error::cancelled());
        case Outcome::TimedOut:
          return failure(timeLimitError(hop));
        case Outcome::HeaderTimeout:
          return failure(Error(requestError(hop, "timeout awaiting response headers").message(),
                               ErrorKind::DeadlineExceeded));
        case Outcome::Ended:
          // Looked at before the curl result, so that a refusal is reported as such and not as
          // whatever code the abandoned transfer ended with.
          if (const auto& peer = exchange->refusedPeer()) {
            return failure(requestError(
                hop,
                fmt::format("refused: the connection leads to this engine itself ({})", *peer)));
          }
          // Only the IPv4 pass may go on to another; the same failure on the second pass falls
          // through to the reports below.
          if (ipv4Only && isDialFailure(*exchange)) continue;
          // Curl saw nothing wrong, yet the transfer ended without a complete final head.
          if (exchange->result() == CURLE_OK)
            return failure(requestError(hop, "malformed HTTP response"));
          if (exchange->certificateRejected()) {
            return failure(Error(
                requestError(hop, "certificate not trusted: " + exchange->failureText()).message(),
                ErrorKind::CertificateRejected));
          }
          return failure(Error(requestError(hop, exchange->failureText()).message(),
                               exchange->headFailureKind()));
      }
    }
    return failure(requestError(hop, "no connection"));
  }

  HttpClientOptions options_;
  ProxyEnvironment proxies_;
  TlsTrust trust_;
  std::shared_ptr<curl::SlotPool> pool_;
};

}  // namespace

// curl_global_init has to finish before other curl calls, and the client's constructor already
// makes a share handle. call_once runs it a single time and makes concurrent callers wait for it.
std::shared_ptr<HttpClient> NewHttpClient(const HttpClientOptions& options) {
  static std::once_flag curlReady;
  std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return std::make_shared<CurlHttpClient>(options);
}

std::shared_ptr<HttpClient> NewOptimizedHTTPClient() {
  return NewHttpClient(HttpClientOptions{});
}

std::shared_ptr<HttpClient> NewOptimizedHTTPClient(int enginePort) {
  HttpClientOptions options;
  options.enginePort = enginePort;
  return NewHttpClient(options);
}

}  // namespace zephyn
