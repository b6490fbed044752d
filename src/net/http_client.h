#pragma once
// The engine's outgoing HTTP: one shared client for probes, page scans and every segment
// request. The engine's logic sees only these types; libcurl sits behind them.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http_headers.h"
#include "net/tls_trust.h"

namespace zephyn {

// The agent text every request of the engine's own sends unless a caller's header replaces it.
inline constexpr std::string_view kEngineUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/131.0.0.0 Safari/537.36 Korvanix/2.0";

// Where the engine serves its synthetic test file: the one address on its own port that it may
// fetch from itself (the speed test downloads it like any other file).
inline constexpr std::string_view kEngineTestFilePrefix = "/api/sandbox-stream/";

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;  // sent when not empty
  // Whole-request limit (headers and body); none by default: callers' signals bound requests.
  std::optional<std::chrono::milliseconds> totalTimeout;
};

struct BodyRead {
  std::size_t bytes = 0;     // bytes placed at the start of the buffer, also when error is set
  bool endOfStream = false;  // the body is complete
  std::optional<Error> error;
};

// A reply whose headers have arrived; the body is read in pieces. Destroying it closes the body
// and hands a reusable connection back to the client's cache.
class HttpResponse {
 public:
  virtual ~HttpResponse() = default;
  int status = 0;
  std::string statusText;  // "206 Partial Content"
  std::string finalUrl;    // after redirects
  HttpHeaders headers;
  std::int64_t contentLength = -1;  // declared length; -1 when unknown

  // Reads up to buffer.size() bytes. Observes the cancellation signal given to send().
  virtual BodyRead read(std::span<char> buffer) = 0;
  // Something that gives a buffer when called: a callable referred to, not copied, so a read
  // allocates nothing for it. It must outlive the read.
  class BufferSource {
   public:
    template <class F>
    explicit BufferSource(F& give)
        : call_([](void* f) -> std::span<char> { return (*static_cast<F*>(f))(); }),
          target_(&give) {}
    std::span<char> operator()() const { return call_(target_); }

   private:
    std::span<char> (*call_)(void*);
    void* target_;
  };
  // Reads like read() into the buffer that `buffer` gives, asked for only once a byte has come
  // (at most once per read), so that a reader that waits long need not hold one.
  virtual BodyRead readOnArrival(const BufferSource& buffer) { return read(buffer()); }
  // About how many body bytes have arrived and wait to be read; 0 when not known.
  virtual std::int64_t bufferedBytes() const { return 0; }
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends the request and returns once the reply's headers have arrived. A transport failure
  // (address, connection, TLS, time limit, too many redirects) is an error; so is a fired
  // signal, as Error::cancelled(). So is a request (or a redirect to one) that would reach the
  // engine's own API, and a 3xx reply that cannot be followed. Every other status is a reply.
  virtual Result<std::unique_ptr<HttpResponse>> send(const HttpRequest& request,
                                                     std::stop_token stop) = 0;
};

// The engine's tuned client (connection cache shared by all requests, IPv4 first, no-delay,
// large receive buffer, HTTP/2 over TLS, at most 10 redirects, http and https only). A peer
// whose certificate cannot be verified fails the request with ErrorKind::CertificateRejected.
// Proxies come from HTTP_PROXY, HTTPS_PROXY and NO_PROXY (or their lower-case forms), read
// when the client is made; loopback addresses are always reached directly.
std::shared_ptr<HttpClient> NewOptimizedHTTPClient();
// The same for the engine listening on `enginePort`: requests to that port on any loopback or
// unspecified address, by name or by the address a connection reaches, are refused.
std::shared_ptr<HttpClient> NewOptimizedHTTPClient(int enginePort);

// The client's limits and the engine it serves; NewOptimizedHTTPClient uses the defaults.
// Tests shorten the limits.
struct HttpClientOptions {
  std::chrono::milliseconds connectTimeout{10000};
  // The first dial goes over IPv4 only, within this limit; then any address family.
  std::chrono::milliseconds ipv4Timeout{4000};
  // From the sending of a request to its reply's headers.
  std::chrono::milliseconds responseHeaderTimeout{15000};
  int maxRedirects = 10;
  // The engine's own port, never fetched from; 0 when the client serves no engine.
  int enginePort = 0;
  // The authorities to trust; nullopt: SSL_CERT_FILE and SSL_CERT_DIR when the client is made.
  std::optional<TlsTrust> trust;
};
std::shared_ptr<HttpClient> NewHttpClient(const HttpClientOptions& options);

}  // namespace zephyn
