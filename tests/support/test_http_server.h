#pragma once
// A scriptable HTTP/1.1 server on 127.0.0.1 (or ::1) for tests: plain sockets, one thread per
// connection, keep-alive, every request recorded with its exact head bytes.
//
//   TestHttpServer server;
//   std::string data = patternContent(1 << 20);
//   auto file = server.serveFile("/file.bin", data);
//   file.failFirst(2, 503).dropAfter(1000);      // faults, configurable at any time
//   server.redirect("/old", "/file.bin", 301);
//   server.route("/echo", [](const RecordedRequest& r) {
//     return Reply::of(200, r.header("User-Agent").value_or("")).header("X-Seen", "1");
//   });
//   ... client fetches server.url("/old") ...
//   EXPECT_EQ(server.requestsFor("/file.bin").size(), 3u);
//   EXPECT_EQ(server.acceptedConnections(), 1);
//
// The file resource answers GET and HEAD with Accept-Ranges, ETag, Last-Modified, Content-Type
// and Content-Length; "Range: bytes=a-b", "bytes=a-" and "bytes=-n" give 206 with
// Content-Range; a start beyond the content gives 416; a malformed or multi-part Range is
// ignored (200). "If-Range" with a stale validator gives the whole body. Unknown paths give 404.
// For HTTPS, put a TlsFront (tls_front.h) in front of it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zephyn::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Deterministic pseudo-random bytes: the same (size, seed) always gives the same content.
std::string patternContent(std::size_t size, std::uint32_t seed = 1);

struct RecordedRequest {
  std::string method;
  std::string target;   // as sent: "/a/b?x=1" (or an absolute address, as proxies receive)
  std::string path;     // the target's path, not decoded
  std::string query;    // without the "?"
  std::string version;  // "HTTP/1.1"
  HeaderList headers;   // in order, names as sent
  std::string body;
  std::string rawHead;  // the request line and headers, up to and including the empty line
  int connection = 0;   // 1 for the first accepted connection, and so on

  // The first value of `name` (letter case ignored), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  int headerCount(std::string_view name) const;
};

// Either designated, Reply{.status = 200, .headers = {...}, .body = "x"}, or built,
// Reply::of(302).header("Location", "/x").
struct Reply {
  static Reply of(int status, std::string body = {}) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  Reply& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }

  int status = 200;
  std::string reason;  // empty: the standard phrase
  HeaderList headers;
  std::string body;
  // Content-Length is added unless the headers carry one or this is false (then the body
  // ends with the connection, which is closed).
  bool contentLength = true;
  bool close = false;  // close the connection after the reply
};

// Raw control of the connection for odd replies.
class RawConnection {
 public:
  RawConnection(int fd, int wakeFd) : fd_(fd), wakeFd_(wakeFd) {}
  // False when the peer has gone or the server is stopping.
  bool write(std::string_view bytes);
  // Waits for `d` or until the server stops; false when it stops.
  bool pause(std::chrono::milliseconds d);
  int fd() const { return fd_; }
  // Keep serving requests on this connection after the handler returns (default: close it).
  bool keepOpen = false;

 private:
  int fd_;
  int wakeFd_;
};

using Handler = std::function<Reply(const RecordedRequest&)>;
using RawHandler = std::function<void(const RecordedRequest&, RawConnection&)>;

struct FileSettings;
class TestHttpServer;

// A handle to a file resource; every call takes effect for the next request, also while
// other requests are being answered. `requests()` counts every request to the resource,
// HEAD included; `replies()` the replies that sent the file (not the injected failures).
class FileResource {
 public:
  // The first `count` requests (from now on) are answered with `status` and a short body.
  FileResource& failFirst(int count, int status = 503);
  // The next `replies` replies (-1: all) close the connection after `bodyBytes` body bytes.
  FileResource& dropAfter(std::int64_t bodyBytes, int replies = 1);
  // The next `replies` replies (-1: all) send `bodyBytes` body bytes (0: the head only) and
  // then nothing more, keeping the connection open until the client closes it.
  FileResource& stallAfter(std::int64_t bodyBytes, int replies = 1);
  // The next `replies` replies send nothing at all, not even their head, until the client closes
  // the connection.
  FileResource& stallHead(int replies = 1);
  // At most `count` replies at once (0: no limit); a request beyond them gets `status` at once,
  // as a server that limits connections per client answers.
  FileResource& limitConcurrent(int count, int status = 503);
  // Every reply carries another strong ETag for the same bytes, as load-balanced backends give.
  FileResource& rotateEtag(bool on = true);
  // A request whose Accept-Encoding names gzip gets "Content-Encoding: gzip" and another body
  // (a stand-in for compressed bytes, shorter than the content), ranges taken of that body.
  FileResource& gzipWhenAsked(bool on = true);
  // A ranged reply keeps its Content-Range but sends the bytes from offset 0.
  FileResource& bodyFromStart(bool on = true);
  // Ranged requests get 200 and the whole body; also stops "Accept-Ranges" unless
  // acceptRanges(true) follows.
  FileResource& ignoreRange(bool on = true);
  FileResource& acceptRanges(bool on);
  // Content-Range ends in "/*".
  FileResource& unknownTotal(bool on = true);
  // No Content-Length: the body is sent with chunked transfer coding.
  FileResource& chunked(bool on = true);
  // A ranged reply starts `bytes` after the asked start (Content-Range and body agree).
  FileResource& shiftRange(std::int64_t bytes);
  // A new version: new content, a new ETag and a later Last-Modified.
  FileResource& newVersion(std::string content);
  // Validators as sent; "" restores the derived value, "-" sends none.
  FileResource& etag(std::string value);
  FileResource& lastModified(std::string value);
  FileResource& contentType(std::string value);               // "" sends none
  FileResource& contentDisposition(std::string value);        // "" sends none
  FileResource& header(std::string name, std::string value);  // added to every reply
  FileResource& trickle(std::int64_t bytesPerSecond);         // 0: full speed
  FileResource& delayHeaders(std::chrono::milliseconds delay);

  std::string content() const;
  // The body gzipWhenAsked sends for `content`.
  static std::string gzipStandIn(const std::string& content);
  std::string currentEtag() const;
  int requests() const;
  int replies() const;
  // Body bytes of every reply handed to the socket whole (the client may not have read them).
  std::int64_t bodyBytesSent() const;

 private:
  friend class TestHttpServer;
  FileResource(TestHttpServer* server, std::string path)
      : server_(server), path_(std::move(path)) {}
  template <class Fn>
  FileResource& edit(Fn&& fn);
  TestHttpServer* server_;
  std::string path_;
};

class TestHttpServer {
 public:
  // Listens on a system-chosen port of `host` ("127.0.0.1" or "::1"). Throws when it cannot.
  explicit TestHttpServer(std::string host = "127.0.0.1");
  ~TestHttpServer();  // closes the listener and every connection, joins every thread
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string origin() const;
  // origin() + pathAndQuery
  std::string url(std::string_view pathAndQuery) const;

  FileResource serveFile(std::string path, std::string content);
  FileResource file(std::string path);  // a handle to a resource served before
  void route(std::string path, Handler handler);
  void rawRoute(std::string path, RawHandler handler);
  // Answers `path` with `status` and "Location: location" (taken as written).
  void redirect(std::string path, std::string location, int status = 302);
  // /chain/0 -> /chain/1 -> ... -> /chain/<hops-1> -> `finalPath`.
  void redirectChain(std::string prefix, int hops, std::string finalPath, int status = 302);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requestsFor(std::string_view path) const;
  std::optional<RecordedRequest> lastRequest() const;
  void clearRequests();
  int acceptedConnections() const { return accepted_.load(); }
  int openConnections() const { return open_.load(); }
  // Closes every open connection (the listener stays).
  void dropConnections();

 private:
  friend class FileResource;
  struct Route {
    Handler handler;
    RawHandler raw;
    std::shared_ptr<FileSettings> file;
  };
  struct Connection;

  void acceptLoop(std::stop_token stop);
  void serveConnection(std::stop_token stop, Connection* conn);
  bool answer(std::stop_token stop, Connection* conn, const RecordedRequest& request);
  bool answerFile(std::stop_token stop, Connection* conn, const RecordedRequest& request,
                  const std::shared_ptr<FileSettings>& file);
  void reapFinished();

  int listenFd_ = -1;
  int wakeFd_ = -1;  // readable once the server stops
  int port_ = 0;
  std::string host_;
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};

  mutable std::mutex mutex_;  // guards everything below
  std::map<std::string, Route, std::less<>> routes_;
  std::vector<RecordedRequest> requests_;
  std::list<std::unique_ptr<Connection>> connections_;
  std::jthread acceptor_;
};

}  // namespace zephyn::test
