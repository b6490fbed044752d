/*
 * Runs a real HTTP/1.1 server on a socket, with routes that answer from a handler, as raw bytes or
 * from a stored file whose faults a test can set. The acceptor thread gives each connection a
 * thread, where serveConnection() reads a request, records it and has answer() pick the route;
 * answerFile() handles files. mutex_ guards routes, file settings, recorded requests and the
 * connection list, while replies are built from copies and sent without it. wakeFd_ turns readable
 * at shutdown and stays so, which ends the waits in poll.
 */
#include "support/test_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <stdexcept>

#include <fmt/format.h>

#include "base/strings.h"
#include "net/http_client.h"
#include "net/http_status.h"

namespace zephyn::test {

// The state of one file route: content, faults set through FileResource and running counts,
// guarded by the server's mutex. answerFile() copies the struct for each request, so the content
// sits behind a shared pointer and is not copied with it. An empty etag or lastModified means a
// value derived from the version; "-" leaves that header out.
struct FileSettings {
  std::shared_ptr<const std::string> content;
  std::uint64_t contentHash = 0;  // of content, computed once per version
  int version = 1;
  std::string etag;
  std::string lastModified;
  std::string contentType = "application/octet-stream";
  bool acceptRanges = true;
  bool ignoreRange = false;
  bool unknownTotal = false;
  bool chunked = false;
  std::int64_t rangeShift = 0;
  // The number of the last request to fail, compared with `requests`; failFirst() works it out
  // from the count so far.
  int failCount = 0;
  int failStatus = 503;
  // Negative turns the fault off; 0 cuts the reply right after its headers.
  std::int64_t dropAfterBytes = -1;
  // The number of the last reply affected, compared with `replies`; negative affects every reply.
  int dropReplies = 0;
  std::int64_t stallAfterBytes = -1;
  int stallReplies = 0;
  int stallHeadReplies = 0;
  int concurrencyLimit = 0;
  int concurrencyStatus = 503;
  // Replies under way on all connections, lowered again by the InFlight guard in answerFile().
  int inFlight = 0;
  bool rotateEtag = false;
  bool gzipWhenAsked = false;
  bool bodyFromStart = false;
  std::int64_t bytesPerSecond = 0;
  std::chrono::milliseconds headerDelay{0};
  std::string contentDisposition;
  HeaderList extraHeaders;
  int requests = 0;
  // Leaves out requests answered with an injected failure, which `requests` includes.
  int replies = 0;
  std::int64_t bodyBytesSent = 0;
};

// One accepted socket and its thread. The list holds it by pointer, so its address stays valid
// while the list changes. Destroying it joins the thread, which takes mutex_ as it ends, so that
// must not happen with the mutex held.
struct TestHttpServer::Connection {
  int fd = -1;  // closed (and set to -1) by the connection's own thread under the mutex
  int id = 0;
  std::atomic<bool> done{false};
  // Declared last, so it is destroyed and joined first, while the members its thread uses still
  // exist.
  std::jthread thread;
};

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// Checked before each read, so the buffer can pass it by up to one read.
constexpr std::size_t kMaxHead = 1 << 20;
constexpr std::size_t kCoalesceLimit = 16 * 1024;

// Waits until `fd` is ready for `events`; false when the server is stopping or on error.
bool waitReady(int fd, short events, int wakeFd, int timeoutMs = -1) {
  pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
  for (;;) {
    int rc = ::poll(fds, 2, timeoutMs);
    if (rc < 0 && errno == EINTR) continue;
    // A timeout (0) counts as not ready, like an error.
    if (rc <= 0) return false;
    // Looked at before `fd`, so a stop wins even when the socket is ready too.
    if (fds[1].revents != 0) return false;
    // A hang-up or error on `fd` also ends up here; the caller's next send or recv reports it.
    return true;
  }
}

bool writeAll(int fd, int wakeFd, std::string_view data) {
  while (!data.empty()) {
    if (!waitReady(fd, POLLOUT, wakeFd)) return false;
    // MSG_DONTWAIT takes only what the socket has room for, so a slow reader holds the thread in
    // poll, where a stop can wake it, and not in send. MSG_NOSIGNAL makes a closed peer an error
    // instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Sleeps for `d` unless the server stops first; false when it stops.
bool pauseFor(int wakeFd, std::chrono::milliseconds d) {
  pollfd fd = {wakeFd, POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + d;
  for (;;) {
    // Worked out anew on each pass, since a signal can cut a poll short. The cast drops fractions,
    // so the pause may end up to a millisecond early.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    int rc = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (rc > 0) return false;
  }
}

std::uint64_t contentHash(std::string_view content) {
  // std::hash is stable within one run only, so a derived ETag should be read through
  // currentEtag() and not written into a test.
  return std::hash<std::string_view>{}(content);
}

std::string derivedEtag(const FileSettings& f) {
  // The version is part of the tag, so newVersion() with the same content still changes it.
  return fmt::format("\"v{}-{:016x}\"", f.version, f.contentHash);
}

std::string derivedLastModified(int version) {
  // Version 1 gives midnight on 2024-01-02 and version 2 a day later, so a new version has a later
  // date.
  std::time_t t = 1704067200 + static_cast<std::time_t>(version) * 86400;  // 2024-01-01 + days
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string etagOf(const FileSettings& f) {
  return f.etag.empty() ? derivedEtag(f) : f.etag;
}
std::string lastModifiedOf(const FileSettings& f) {
  return f.lastModified.empty() ? derivedLastModified(f.version) : f.lastModified;
}

// Both ends are inclusive, as in the header: 0-0 is one byte.
struct ByteRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
};
enum class RangeOutcome { Whole, Partial, Unsatisfiable };

// A single "bytes=" range against a body of `size` bytes; anything else serves the whole body.
RangeOutcome parseRange(std::string_view header, std::int64_t size, ByteRange& out) {
  // `out` is written only for Partial; otherwise the caller's whole-body range stands.
  header = trimView(header);
  if (!startsWithIgnoreCase(header, "bytes=")) return RangeOutcome::Whole;
  header.remove_prefix(6);
  if (header.find(',') != std::string_view::npos) return RangeOutcome::Whole;
  auto dash = header.find('-');
  if (dash == std::string_view::npos) return RangeOutcome::Whole;
  auto firstText = trimView(header.substr(0, dash));
  auto lastText = trimView(header.substr(dash + 1));
  // The suffix form asks for the last n bytes: "bytes=-500" of 2000 gives 1500-1999, and an n
  // above the size starts at 0.
  if (firstText.empty()) {
    auto n = parseInt64(lastText);
    if (!n || *n < 0) return RangeOutcome::Whole;
    if (*n == 0 || size == 0) return RangeOutcome::Unsatisfiable;
    out = {std::max<std::int64_t>(0, size - *n), size - 1};
    return RangeOutcome::Partial;
  }
  auto first = parseInt64(firstText);
  if (!first || *first < 0) return RangeOutcome::Whole;
  std::int64_t last = size - 1;
  if (!lastText.empty()) {
    auto l = parseInt64(lastText);
    // A reversed range such as "9-5" is malformed, which means the whole body and not a 416.
    if (!l || *l < *first) return RangeOutcome::Whole;
    // An end past the body is cut back: "1000-9999" of 2000 bytes becomes 1000-1999.
    last = std::min<std::int64_t>(*l, size - 1);
  }
  // For 2000 bytes the last valid start is 1999; "bytes=2000-" is unsatisfiable, as is every start
  // in an empty body.
  if (*first >= size) return RangeOutcome::Unsatisfiable;
  out = {*first, last};
  return RangeOutcome::Partial;
}

std::string statusLine(int status, std::string_view reason) {
  if (reason.empty()) reason = httpReasonPhrase(status);
  return fmt::format("HTTP/1.1 {} {}\r\n", status, reason);
}

bool hasHeader(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return equalsIgnoreCase(h.first, name); });
}

bool parseHead(std::string_view head, RecordedRequest& r) {
  // Found in practice at the latest before the blank line, because the caller cut the head after
  // "\r\n\r\n". `head` is a view of r.rawHead, so that member must stay untouched in here.
  auto lineEnd = head.find("\r\n");
  std::string_view line = head.substr(0, lineEnd);
  auto sp1 = line.find(' ');
  // Searched from the end, so a target that contains spaces stays in one piece.
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  r.method = std::string(line.substr(0, sp1));
  r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  r.version = std::string(line.substr(sp2 + 1));
  std::string_view pathAndQuery = r.target;
  if (auto scheme = pathAndQuery.find("://"); scheme != std::string_view::npos) {
    auto slash = pathAndQuery.find('/', scheme + 3);
    pathAndQuery = slash == std::string_view::npos ? "/" : pathAndQuery.substr(slash);
  }
  auto q = pathAndQuery.find('?');
  r.path = std::string(pathAndQuery.substr(0, q));
  if (q != std::string_view::npos) r.query = std::string(pathAndQuery.substr(q + 1));
  std::size_t pos = lineEnd + 2;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    if (end == std::string_view::npos || end == pos) break;
    std::string_view field = head.substr(pos, end - pos);
    auto colon = field.find(':');
    if (colon == std::string_view::npos) return false;
    // Names keep their letter case and repeated headers keep their own entries in order, which
    // headerCount() relies on.
    r.headers.emplace_back(std::string(field.substr(0, colon)), trim(field.substr(colon + 1)));
    pos = end + 2;
  }
  return true;
}

}  // namespace

std::string patternContent(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  // A xorshift generator stuck at zero would stay there. The 32-bit seed cannot clear the
  // constant's upper half, so the state starts nonzero. The same seed repeats the same bytes, and
  // a shorter pattern is the beginning of a longer one.
  std::uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<char>(x >> 24);
  }
  return out;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoreCase(k, name)) return v;
  }
  return std::nullopt;
}

int RecordedRequest::headerCount(std::string_view name) const {
  return static_cast<int>(std::count_if(headers.begin(), headers.end(), [&](const auto& h) {
    return equalsIgnoreCase(h.first, name);
  }));
}

bool RawConnection::write(std::string_view bytes) {
  return writeAll(fd_, wakeFd_, bytes);
}
bool RawConnection::pause(std::chrono::milliseconds d) {
  return pauseFor(wakeFd_, d);
}

// ---- FileResource ----

template <class Fn>
FileResource& FileResource::edit(Fn&& fn) {
  // The setters and getters below go through here, so a change is made under the lock and applies
  // to requests counted after it. The path is looked up each time, so a handle follows whichever
  // file is served there and throws once the route is something else. `fn` runs with the mutex
  // held and must not call back into the server.
  std::lock_guard lock(server_->mutex_);
  auto it = server_->routes_.find(path_);
  if (it == server_->routes_.end() || !it->second.file) {
    throw std::logic_error("no file resource at " + path_);
  }
  fn(*it->second.file);
  return *this;
}

FileResource& FileResource::failFirst(int count, int status) {
  return edit([&](FileSettings& f) {
    // Counts from now on: after 3 requests, failFirst(2) stores 5, so requests 4 and 5 fail.
    f.failCount = f.requests + count;
    f.failStatus = status;
  });
}
FileResource& FileResource::dropAfter(std::int64_t bodyBytes, int replies) {
  return edit([&](FileSettings& f) {
    f.dropAfterBytes = bodyBytes;
    // After 4 replies, a count of 1 stores 5, so the fifth reply alone is cut.
    f.dropReplies = replies < 0 ? -1 : f.replies + replies;
  });
}
FileResource& FileResource::stallAfter(std::int64_t bodyBytes, int replies) {
  return edit([&](FileSettings& f) {
    f.stallAfterBytes = bodyBytes;
    f.stallReplies = replies < 0 ? -1 : f.replies + replies;
  });
}
FileResource& FileResource::stallHead(int replies) {
  // Unlike the two faults above, a negative count has no special meaning and stalls nothing.
  return edit([&](FileSettings& f) { f.stallHeadReplies = f.replies + replies; });
}
FileResource& FileResource::limitConcurrent(int count, int status) {
  return edit([&](FileSettings& f) {
    f.concurrencyLimit = count;
    f.concurrencyStatus = status;
  });
}
FileResource& FileResource::rotateEtag(bool on) {
  return edit([&](FileSettings& f) { f.rotateEtag = on; });
}
FileResource& FileResource::gzipWhenAsked(bool on) {
  return edit([&](FileSettings& f) { f.gzipWhenAsked = on; });
}
FileResource& FileResource::bodyFromStart(bool on) {
  return edit([&](FileSettings& f) { f.bodyFromStart = on; });
}
std::string FileResource::gzipStandIn(const std::string& content) {
  // Not gzip data: the first third reversed, so that "abcdefghi" becomes "cba". Length and bytes
  // differ from the plain content without a compressor being needed.
  std::string out = content.substr(0, content.size() / 3);
  std::reverse(out.begin(), out.end());
  return out;
}
FileResource& FileResource::ignoreRange(bool on) {
  // Also stops or restarts the Accept-Ranges header. To announce ranges and still ignore them,
  // call acceptRanges(true) after this.
  return edit([&](FileSettings& f) {
    f.ignoreRange = on;
    f.acceptRanges = !on;
  });
}
FileResource& FileResource::acceptRanges(bool on) {
  return edit([&](FileSettings& f) { f.acceptRanges = on; });
}
FileResource& FileResource::unknownTotal(bool on) {
  return edit([&](FileSettings& f) { f.unknownTotal = on; });
}
FileResource& FileResource::chunked(bool on) {
  return edit([&](FileSettings& f) { f.chunked = on; });
}
FileResource& FileResource::shiftRange(std::int64_t bytes) {
  return edit([&](FileSettings& f) { f.rangeShift = bytes; });
}
FileResource& FileResource::newVersion(std::string content) {
  // Hashed and stored before the lock is taken. Replies under way hold the old string through
  // their copied settings and finish with it.
  auto hash = contentHash(content);
  auto shared = std::make_shared<const std::string>(std::move(content));
  return edit([&](FileSettings& f) {
    f.content = shared;
    f.contentHash = hash;
    ++f.version;
  });
}
FileResource& FileResource::etag(std::string value) {
  return edit([&](FileSettings& f) { f.etag = value; });
}
FileResource& FileResource::lastModified(std::string value) {
  return edit([&](FileSettings& f) { f.lastModified = value; });
}
FileResource& FileResource::contentType(std::string value) {
  return edit([&](FileSettings& f) { f.contentType = value; });
}
FileResource& FileResource::contentDisposition(std::string value) {
  return edit([&](FileSettings& f) { f.contentDisposition = value; });
}
FileResource& FileResource::header(std::string name, std::string value) {
  // Adds a header and replaces none, so the same name given twice is sent twice.
  return edit([&](FileSettings& f) { f.extraHeaders.emplace_back(name, value); });
}
FileResource& FileResource::trickle(std::int64_t bytesPerSecond) {
  return edit([&](FileSettings& f) { f.bytesPerSecond = bytesPerSecond; });
}
FileResource& FileResource::delayHeaders(std::chrono::milliseconds delay) {
  return edit([&](FileSettings& f) { f.headerDelay = delay; });
}

std::string FileResource::content() const {
  std::string out;
  // The cast lets a const getter use edit() for its lookup and lock; the settings are only read.
  const_cast<FileResource*>(this)->edit([&](FileSettings& f) { out = *f.content; });
  return out;
}
std::string FileResource::currentEtag() const {
  std::string out;
  const_cast<FileResource*>(this)->edit([&](FileSettings& f) { out = etagOf(f); });
  return out;
}
int FileResource::requests() const {
  int out = 0;
  const_cast<FileResource*>(this)->edit([&](FileSettings& f) { out = f.requests; });
  return out;
}
int FileResource::replies() const {
  int out = 0;
  const_cast<FileResource*>(this)->edit([&](FileSettings& f) { out = f.replies; });
  return out;
}
std::int64_t FileResource::bodyBytesSent() const {
  std::int64_t out = 0;
  const_cast<FileResource*>(this)->edit([&](FileSettings& f) { out = f.bodyBytesSent; });
  return out;
}

// ---- TestHttpServer ----

TestHttpServer::TestHttpServer(std::string host) : host_(std::move(host)) {
  // A colon marks an IPv6 address. The host has to be numeric, as inet_pton resolves no names.
  bool v6 = host_.find(':') != std::string::npos;
  listenFd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Large enough for either address family. Zeroed, so the port is 0 and the system picks a free
  // one.
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    ::setsockopt(listenFd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::inet_pton(AF_INET6, host_.c_str(), &a->sin6_addr) != 1) {
      ::close(listenFd_);
      throw std::runtime_error("bad host " + host_);
    }
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    if (::inet_pton(AF_INET, host_.c_str(), &a->sin_addr) != 1) {
      ::close(listenFd_);
      throw std::runtime_error("bad host " + host_);
    }
    len = sizeof *a;
  }
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listenFd_, 512) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("cannot listen on " + host_);
  }
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  // The chosen port is known only after binding, and arrives in network byte order.
  port_ = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
             : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    ::close(listenFd_);
    throw std::runtime_error("eventfd failed");
  }
  // Started last, because the loop uses both descriptors at once.
  acceptor_ = std::jthread([this](std::stop_token stop) { acceptLoop(stop); });
}

TestHttpServer::~TestHttpServer() {
  std::uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);  // never read: every poll sees it from now on
  acceptor_.request_stop();
  // Joined before the list is taken, so no connection can be added afterwards.
  if (acceptor_.joinable()) acceptor_.join();
  // Taken out under the lock but destroyed after it: a connection thread needs mutex_ to end, so
  // joining it with the lock held would deadlock. The descriptors are closed once no thread can
  // use them.
  std::list<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  connections.clear();  // joins every connection thread
  ::close(listenFd_);
  ::close(wakeFd_);
}

std::string TestHttpServer::origin() const {
  bool v6 = host_.find(':') != std::string::npos;
  return v6 ? fmt::format("http://[{}]:{}", host_, port_)
            : fmt::format("http://{}:{}", host_, port_);
}

std::string TestHttpServer::url(std::string_view pathAndQuery) const {
  return origin() + std::string(pathAndQuery);
}

FileResource TestHttpServer::serveFile(std::string path, std::string content) {
  auto settings = std::make_shared<FileSettings>();
  // Hashed first, since the next line moves the content away.
  settings->contentHash = contentHash(content);
  settings->content = std::make_shared<const std::string>(std::move(content));
  std::lock_guard lock(mutex_);
  // Serving a path again starts with fresh settings and counts; a reply under way keeps the old
  // ones through its shared pointer.
  routes_[path] = Route{.handler = {}, .raw = {}, .file = settings};
  return FileResource(this, std::move(path));
}

FileResource TestHttpServer::file(std::string path) {
  // No lookup happens here; a path without a file throws when the handle is first used.
  return FileResource(this, std::move(path));
}

void TestHttpServer::route(std::string path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[std::move(path)] = Route{.handler = std::move(handler), .raw = {}, .file = {}};
}

void TestHttpServer::rawRoute(std::string path, RawHandler handler) {
  std::lock_guard lock(mutex_);
  routes_[std::move(path)] = Route{.handler = {}, .raw = std::move(handler), .file = {}};
}

void TestHttpServer::redirect(std::string path, std::string location, int status) {
  route(std::move(path), [location, status](const RecordedRequest&) {
    return Reply::of(status, "moved\n").header("Location", location);
  });
}

void TestHttpServer::redirectChain(std::string prefix, int hops, std::string finalPath,
                                   int status) {
  // With prefix "/r", 3 hops and "/end": /r/0 leads to /r/1, /r/1 to /r/2, and /r/2 to /end.
  // Starting at /r/0 thus takes exactly `hops` redirects; with 0 no route is added.
  for (int i = 0; i < hops; ++i) {
    std::string next = i + 1 < hops ? fmt::format("{}/{}", prefix, i + 1) : finalPath;
    redirect(fmt::format("{}/{}", prefix, i), next, status);
  }
}

std::vector<RecordedRequest> TestHttpServer::requests() const {
  // Returned as a copy, since connection threads go on appending to the list.
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> TestHttpServer::requestsFor(std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

std::optional<RecordedRequest> TestHttpServer::lastRequest() const {
  std::lock_guard lock(mutex_);
  if (requests_.empty()) return std::nullopt;
  return requests_.back();
}

void TestHttpServer::clearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void TestHttpServer::dropConnections() {
  std::lock_guard lock(mutex_);
  for (auto& c : connections_) {
    // Shut down and not closed: the connection's own thread may be waiting on the descriptor. It
    // wakes, sees the end of the stream and does the closing itself.
    if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
  }
}

void TestHttpServer::reapFinished() {
  std::list<std::unique_ptr<Connection>> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      // Set as the last act of a connection thread, so the join that follows is short.
      if ((*it)->done.load()) {
        finished.push_back(std::move(*it));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined here, outside the lock.
}

void TestHttpServer::acceptLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // False means the server is stopping or poll failed, and the loop ends.
    if (!waitReady(listenFd_, POLLIN, wakeFd_)) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    // The client may have gone between the poll and the accept, which must not end the server.
    if (fd < 0) continue;
    // Without it the system may hold back a small write until earlier data is acknowledged, which
    // would blur the timing of trickled replies.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Locks mutex_ itself, so it has to run before the lock below is taken.
    reapFinished();
    auto conn = std::make_unique<Connection>();
    conn->fd = fd;
    conn->id = ++accepted_;
    ++open_;
    Connection* raw = conn.get();
    // Held until raw->thread is assigned. The new thread needs this mutex to mark itself done, so
    // it cannot finish before its handle is in place.
    std::lock_guard lock(mutex_);
    connections_.push_back(std::move(conn));
    raw->thread = std::jthread([this, raw](std::stop_token s) { serveConnection(s, raw); });
  }
}

void TestHttpServer::serveConnection(std::stop_token stop, Connection* conn) {
  // Bytes received but not yet used. Whatever follows one request stays here as the start of the
  // next, so pipelined requests work.
  std::string buffer;
  char chunk[kReadChunk];
  auto fill = [&]() {
    if (!waitReady(conn->fd, POLLIN, wakeFd_)) return false;
    ssize_t n = ::recv(conn->fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  bool keepGoing = true;
  while (keepGoing && !stop.stop_requested()) {
    std::size_t headEnd;
    // Searched before reading, as an earlier read may already have brought the whole head.
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > kMaxHead || !fill()) {
        keepGoing = false;
        break;
      }
    }
    if (!keepGoing) break;
    RecordedRequest request;
    request.rawHead = buffer.substr(0, headEnd + 4);
    request.connection = conn->id;
    buffer.erase(0, headEnd + 4);
    if (!parseHead(request.rawHead, request)) break;
    if (auto expect = request.header("Expect");
        expect && equalsIgnoreCase(*expect, "100-continue")) {
      // Such a client may hold back its body until this interim reply, so it has to go out before
      // the body is awaited.
      if (!writeAll(conn->fd, wakeFd_, "HTTP/1.1 100 Continue\r\n\r\n")) break;
    }
    std::size_t bodyLength = 0;
    if (auto cl = request.header("Content-Length")) {
      // A length that does not parse counts as 0, like a missing header.
      bodyLength = static_cast<std::size_t>(parseInt64(*cl).value_or(0));
    }
    while (buffer.size() < bodyLength) {
      if (!fill()) {
        keepGoing = false;
        break;
      }
    }
    if (!keepGoing) break;
    request.body = buffer.substr(0, bodyLength);
    buffer.erase(0, bodyLength);
    {
      std::lock_guard lock(mutex_);
      // Recorded once complete and before the answer, so a client that has its reply can already
      // find the request in requests().
      requests_.push_back(request);
    }
    keepGoing = answer(stop, conn, request);
    // Any other version, such as HTTP/1.0, gets one reply for each connection.
    if (request.version != "HTTP/1.1") keepGoing = false;
    if (auto c = request.header("Connection"); c && equalsIgnoreCase(*c, "close")) {
      keepGoing = false;
    }
  }
  // Closing and setting fd to -1 happen in one locked step, so dropConnections() cannot hit a
  // descriptor number that has been closed and given to another socket. `done` comes last, since
  // it allows the connection to be reaped.
  std::lock_guard lock(mutex_);
  ::shutdown(conn->fd, SHUT_RDWR);
  ::close(conn->fd);
  conn->fd = -1;
  --open_;
  conn->done = true;
}

bool TestHttpServer::answer(std::stop_token stop, Connection* conn,
                            const RecordedRequest& request) {
  // A copy, so that the handler runs without the lock: it may take its time or call the server's
  // own methods, and the route may be replaced meanwhile. For an unknown path it stays empty,
  // which gives the 404 below.
  Route route;
  {
    std::lock_guard lock(mutex_);
    auto it = routes_.find(request.path);
    if (it != routes_.end()) route = it->second;
  }
  if (route.file) return answerFile(stop, conn, request, route.file);
  if (route.raw) {
    RawConnection raw(conn->fd, wakeFd_);
    route.raw(request, raw);
    // The handler wrote the reply itself, so it also decides whether another request may follow.
    return raw.keepOpen;
  }
  Reply reply = route.handler ? route.handler(request) : Reply::of(404, "404 page not found\n");
  std::string head = statusLine(reply.status, reply.reason);
  for (const auto& [k, v] : reply.headers) head += fmt::format("{}: {}\r\n", k, v);
  bool noBody = request.method == "HEAD" || reply.status / 100 == 1 || reply.status == 204 ||
                reply.status == 304;
  // Without a length, the client learns where the body ends only from the closing connection, so
  // closing is forced here.
  if (!reply.contentLength) {
    head += "Connection: close\r\n";
    reply.close = true;
  } else if (!hasHeader(reply.headers, "Content-Length") && reply.status / 100 != 1 &&
             reply.status != 204) {
    // For HEAD this is the length the body would have had, although none is sent.
    head += fmt::format("Content-Length: {}\r\n", reply.body.size());
  }
  head += "\r\n";
  if (!noBody) head += reply.body;  // one write, as most servers send small replies
  if (!writeAll(conn->fd, wakeFd_, head)) return false;
  return !reply.close;
}

bool TestHttpServer::answerFile(std::stop_token stop, Connection* conn,
                                const RecordedRequest& request,
                                const std::shared_ptr<FileSettings>& file) {
  FileSettings f;
  bool fail = false;
  bool drop = false;
  bool stall = false;
  bool stallHead = false;
  bool counted = false;
  int failStatus = 0;
  {
    // Counting, choosing the fault and copying the settings form one locked step, so simultaneous
    // requests get numbers of their own and the limit holds exactly.
    std::lock_guard lock(mutex_);
    ++file->requests;
    fail = file->requests <= file->failCount;
    failStatus = file->failStatus;
    // With a limit of 2, a third request at the same time is refused. The refused one is not in
    // flight and takes up no place.
    if (!fail && file->concurrencyLimit > 0 && file->inFlight >= file->concurrencyLimit) {
      fail = true;
      failStatus = file->concurrencyStatus;
    }
    if (!fail) {
      ++file->replies;
      drop = file->dropAfterBytes >= 0 &&
             (file->dropReplies < 0 || file->replies <= file->dropReplies);
      stall = file->stallAfterBytes >= 0 &&
              (file->stallReplies < 0 || file->replies <= file->stallReplies);
      stallHead = file->replies <= file->stallHeadReplies;
      ++file->inFlight;
      counted = true;
    }
    // Copied after the counts have moved, so f.replies is this reply's own number, whatever other
    // requests do later.
    f = *file;
  }
  // Counted until the reply has gone, however it ends.
  struct InFlight {
    TestHttpServer* server;
    const std::shared_ptr<FileSettings>& file;
    bool counted;
    ~InFlight() {
      // A failed request never raised the count, so it must not lower it.
      if (!counted) return;
      // Runs on each return below, none of which may therefore hold mutex_.
      std::lock_guard lock(server->mutex_);
      --file->inFlight;
    }
  } inFlight{this, file, counted};
  // Applies to injected failures too, and a delayed reply counts as in flight meanwhile.
  if (f.headerDelay.count() > 0 && !pauseFor(wakeFd_, f.headerDelay)) return false;
  // Sends nothing at all; the wait ends when the client sends or closes, or when the server stops.
  if (stallHead) {
    (void)waitReady(conn->fd, POLLIN, wakeFd_);
    return false;
  }
  if (fail) {
    std::string body = fmt::format("injected failure {}\n", failStatus);
    std::string head =
        statusLine(failStatus, "") +
        fmt::format("Content-Type: text/plain\r\nContent-Length: {}\r\n\r\n", body.size());
    // A failure is still a complete reply, so the connection stays usable for a retry.
    return writeAll(conn->fd, wakeFd_, head) &&
           (request.method == "HEAD" || writeAll(conn->fd, wakeFd_, body));
  }

  const bool encoded =
      f.gzipWhenAsked &&
      request.header("Accept-Encoding").value_or("").find("gzip") != std::string::npos;
  const std::string standIn = encoded ? FileResource::gzipStandIn(*f.content) : std::string();
  // From here on size, ranges and body mean the encoded bytes when there is an encoding. Both
  // strings outlive the view taken of them below.
  const std::string& content = encoded ? standIn : *f.content;
  const auto size = static_cast<std::int64_t>(content.size());
  // Changes this request's copy only. Replies carry "b1", "b2" and so on, so an If-Range with an
  // earlier tag does not match and gets the whole body.
  if (f.rotateEtag) f.etag = fmt::format("\"b{}\"", f.replies);
  ByteRange range{0, size - 1};
  RangeOutcome outcome = RangeOutcome::Whole;
  auto rangeHeader = request.header("Range");
  if (rangeHeader && !f.ignoreRange) {
    outcome = parseRange(*rangeHeader, size, range);
    // The range counts only if If-Range equals the current tag or date, character for character.
    // Otherwise the client holds another version and gets the whole body with 200, even where the
    // range alone would have given 416.
    if (auto ifRange = request.header("If-Range");
        ifRange && *ifRange != etagOf(f) && *ifRange != lastModifiedOf(f)) {
      outcome = RangeOutcome::Whole;
      range = {0, size - 1};
    }
  }
  if (outcome == RangeOutcome::Partial && f.rangeShift != 0) {
    // A shift of 10 turns 100-199 into 110-199. The clamp keeps the start inside the content, and
    // the end moves only when the start passes it.
    range.first = std::clamp<std::int64_t>(range.first + f.rangeShift, 0, size - 1);
    range.last = std::max(range.last, range.first);
  }

  int status = outcome == RangeOutcome::Partial ? 206 : outcome == RangeOutcome::Whole ? 200 : 416;
  std::string head = statusLine(status, "");
  if (f.acceptRanges) head += "Accept-Ranges: bytes\r\n";
  if (std::string e = etagOf(f); e != "-") head += fmt::format("ETag: {}\r\n", e);
  if (std::string m = lastModifiedOf(f); m != "-") head += fmt::format("Last-Modified: {}\r\n", m);
  if (!f.contentType.empty()) head += fmt::format("Content-Type: {}\r\n", f.contentType);
  if (encoded) head += "Content-Encoding: gzip\r\n";
  if (!f.contentDisposition.empty()) {
    head += fmt::format("Content-Disposition: {}\r\n", f.contentDisposition);
  }
  for (const auto& [k, v] : f.extraHeaders) head += fmt::format("{}: {}\r\n", k, v);
  std::string total = f.unknownTotal ? "*" : std::to_string(size);
  if (outcome == RangeOutcome::Unsatisfiable) {
    head += fmt::format("Content-Range: bytes */{}\r\nContent-Length: 0\r\n\r\n", total);
    return writeAll(conn->fd, wakeFd_, head);
  }
  if (outcome == RangeOutcome::Partial) {
    head += fmt::format("Content-Range: bytes {}-{}/{}\r\n", range.first, range.last, total);
  }
  // bodyFromStart makes header and body disagree: Content-Range says 100-199 while bytes 0-99 are
  // sent, with the length unchanged.
  const std::int64_t bodyStart =
      outcome == RangeOutcome::Partial && f.bodyFromStart ? 0 : range.first;
  std::string_view body =
      size == 0 ? std::string_view()
                : std::string_view(content).substr(bodyStart, range.last - range.first + 1);
  if (f.chunked) {
    head += "Transfer-Encoding: chunked\r\n\r\n";
  } else {
    head += fmt::format("Content-Length: {}\r\n\r\n", body.size());
  }
  // HEAD gets the headers a GET would have had; the drop, stall and trickle faults below concern
  // the body and do not apply.
  if (request.method == "HEAD") return writeAll(conn->fd, wakeFd_, head);
  // Handed to the socket: what the client's kernel may take in, read by the client or not.
  const auto sentBody = [&](std::size_t n) {
    std::lock_guard lock(mutex_);
    file->bodyBytesSent += static_cast<std::int64_t>(n);
  };
  // How much of the body is sent. The headers above were made from the full body, so a client can
  // tell that a reply was cut short.
  std::size_t limit = body.size();
  if (drop) limit = std::min<std::size_t>(limit, static_cast<std::size_t>(f.dropAfterBytes));
  if (stall) {
    limit = std::min<std::size_t>(limit, static_cast<std::size_t>(f.stallAfterBytes));
    if (!writeAll(conn->fd, wakeFd_, head) || !writeAll(conn->fd, wakeFd_, body.substr(0, limit))) {
      return false;
    }
    sentBody(limit);
    // Silent until the client gives up: whatever it sends, or its closing, ends the wait.
    (void)waitReady(conn->fd, POLLIN, wakeFd_);
    return false;
  }
  if (limit <= kCoalesceLimit && !f.chunked && f.bytesPerSecond == 0) {
    // Small replies go out in one write, head and body together.
    head.append(body.substr(0, limit));
    if (!writeAll(conn->fd, wakeFd_, head)) return false;
    sentBody(limit);
    // False for a shortened reply, so the connection closes with bytes still owed.
    return limit == body.size();
  }
  if (!writeAll(conn->fd, wakeFd_, head)) return false;

  // Twenty pieces a second: 2000 bytes per second means 100 bytes, then a 50 ms pause. Below 20
  // the piece stays at one byte, so the slowest rate is about 20 bytes per second.
  std::size_t piece =
      f.bytesPerSecond > 0
          ? static_cast<std::size_t>(std::max<std::int64_t>(1, f.bytesPerSecond / 20))
          : 256 * 1024;
  std::size_t sent = 0;
  while (sent < limit && !stop.stop_requested()) {
    std::string_view part = body.substr(sent, std::min(piece, limit - sent));
    std::string framed;
    // The size is in hex: 100 bytes go out as "64", a line break, the data and another line break.
    // A part is never empty in this loop, which matters because a chunk of size 0 would end the
    // body.
    if (f.chunked) framed = fmt::format("{:x}\r\n{}\r\n", part.size(), part);
    if (!writeAll(conn->fd, wakeFd_, f.chunked ? std::string_view(framed) : part)) return false;
    // Counts body bytes without the chunk framing.
    sentBody(part.size());
    sent += part.size();
    // No pause after the last piece, so the reply ends as soon as its data is out.
    if (f.bytesPerSecond > 0 && sent < limit && !pauseFor(wakeFd_, std::chrono::milliseconds(50))) {
      return false;
    }
  }
  // Leaves before the final chunk below, which would make a cut reply look complete to the client.
  if (drop && sent < body.size()) return false;
  if (f.chunked && !writeAll(conn->fd, wakeFd_, "0\r\n\r\n")) return false;
  // False when a stop ended the loop early, so the connection is not used again.
  return sent == body.size();
}

}  // namespace zephyn::test
