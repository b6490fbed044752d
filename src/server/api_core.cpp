/*
 * Takes one HTTP request through a fixed series of checks and answers it with a refusal, a
 * redirect, a static file or the handler found in a route table. ApiCore::handle checks the host
 * first, then answers preflights, parses the target and settles the spelling of the path; the
 * checks on agent, origin and method follow, since they use that path, its route and the
 * cross-site mark. A check that fails sends its reply and ends the request. Replies leave through
 * a wrapper channel that adds the cross-origin headers, and the free functions build the replies
 * and judge the headers.
 */
#include "server/api_core.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/strings.h"
#include "net/http_client.h"
#include "server/endpoints.h"

namespace zephyn {
namespace {

constexpr std::string_view kSandboxPrefix = kEngineTestFilePrefix;
constexpr std::string_view kHostRefused = "host not allowed";

enum class Methods { Any, PostOnly, GetOrPost };
// OwnOrigins: the engine's own page, its extension and clients that are not browsers.
enum class Access { OwnOrigins, AnyOrigin };

using PlainHandler = Reply (*)(const Request&, ApiContext&);
using StreamHandler = void (*)(const Request&, ApiContext&, ReplyChannel&);

// Each row sets exactly one of `plain` and `stream`. handle calls `stream` without a test when
// `plain` is null, so a row with neither would crash. A plain handler returns its reply; a stream
// handler writes to the channel itself.
struct Route {
  std::string_view path;
  Methods methods;
  Access access;
  PlainHandler plain = nullptr;
  StreamHandler stream = nullptr;
  bool watchClient = false;  // the handler stops when its client goes away
};

// Foreign pages may reach only what opens a confirmation window (the hand-over itself refuses
// a foreign "direct" request) and the synthetic test file.
const Route kRoutes[] = {
    {"/api/state", Methods::Any, Access::OwnOrigins, handleState},
    {"/api/stream", Methods::Any, Access::OwnOrigins, nullptr, handleSSEStream, true},
    {"/api/hardware", Methods::Any, Access::OwnOrigins, handleHardware},
    {"/api/probe", Methods::PostOnly, Access::OwnOrigins, handleProbe, nullptr, true},
    {"/api/tasks", Methods::PostOnly, Access::OwnOrigins, handleTasks},
    {"/api/tasks/item", Methods::Any, Access::OwnOrigins, handleTaskItem},
    {"/api/tasks/batch", Methods::PostOnly, Access::OwnOrigins, handleBatchTasks},
    {"/api/tasks/action", Methods::PostOnly, Access::OwnOrigins, handleTaskAction},
    {"/api/sniff", Methods::PostOnly, Access::OwnOrigins, handleSniff, nullptr, true},
    {"/api/settings", Methods::GetOrPost, Access::OwnOrigins, handleSettings},
    {"/api/dialog/folder", Methods::PostOnly, Access::OwnOrigins, handleFolderDialog},
    {"/api/folder/open", Methods::PostOnly, Access::OwnOrigins, handleOpenFolderPath},
    {"/api/folder/default", Methods::Any, Access::OwnOrigins, handleDefaultFolderPath},
    {"/api/app/quit", Methods::Any, Access::OwnOrigins, handleAppQuit},
    {"/api/clipboard/dismiss", Methods::Any, Access::OwnOrigins, handleDismissClipboard},
    {kSandboxPrefix, Methods::Any, Access::AnyOrigin, nullptr, handleSandboxStream, true},
    {"/api/browser/ping", Methods::Any, Access::AnyOrigin, handleBrowserPing},
    {"/api/browser/intercept", Methods::PostOnly, Access::AnyOrigin, handleBrowserIntercept},
    {"/api/browser/add", Methods::Any, Access::AnyOrigin, handleBrowserBookmarkletAdd},
    {"/api/browser/register-protocol", Methods::PostOnly, Access::OwnOrigins,
     handleRegisterProtocol},
    {"/api/browser/open-extension-folder", Methods::Any, Access::OwnOrigins,
     handleOpenExtensionFolder},
    {"/api/hover/launch", Methods::Any, Access::OwnOrigins, handleLaunchHoverWidget},
    {"/api/window/control", Methods::PostOnly, Access::OwnOrigins, handleWindowControl},
};

// Exact matches go first. The recursive call for paths below the test file ends after one step,
// because the prefix is itself a row of the table and matches exactly.
const Route* findRoute(std::string_view path) {
  for (const Route& route : kRoutes) {
    if (route.path == path) return &route;
  }
  // The test file's route also serves every path below it.
  if (path.starts_with(kSandboxPrefix)) return findRoute(kSandboxPrefix);
  return nullptr;
}

// The comparison is case-sensitive. HEAD passes under Any but not under GetOrPost, and OPTIONS
// does not get this far because handle answers it earlier.
bool methodAllowed(Methods rule, std::string_view method) {
  switch (rule) {
    case Methods::Any:
      return true;
    case Methods::PostOnly:
      return method == "POST";
    case Methods::GetOrPost:
      return method == "GET" || method == "POST";
  }
  return false;
}

// These headers let a page of any origin read a reply, so keeping foreign pages out rests on the
// refusals in handle and not on the headers.
void setCrossOriginHeaders(HttpHeaders& headers) {
  headers.set("Access-Control-Allow-Origin", "*");
  headers.set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  headers.set("Access-Control-Allow-Headers", "Content-Type, Authorization");
}

// Puts the cross-origin headers on whatever passes through, streamed replies included.
class CrossOriginChannel : public ReplyChannel {
 public:
  // Keeps only a reference, so the inner channel must outlive this one.
  explicit CrossOriginChannel(ReplyChannel& inner) : inner_(inner) {}
  bool send(Reply reply) override {
    setCrossOriginHeaders(reply.headers);
    return inner_.send(std::move(reply));
  }
  bool begin(const Reply& head) override {
    // The head is const, so the headers go on a copy. They have to be set here, because write()
    // carries only body bytes.
    Reply withHeaders = head;
    setCrossOriginHeaders(withHeaders.headers);
    return inner_.begin(withHeaders);
  }
  bool write(std::string_view bytes) override { return inner_.write(bytes); }
  std::stop_token watchDisconnect() override { return inner_.watchDisconnect(); }

 private:
  ReplyChannel& inner_;
};

// Splits the request target into the decoded path and the query; false when it is not an
// origin-form (or absolute-form) target or its path does not decode.
bool parseTarget(Request& request) {
  std::string_view target = request.target;
  if (startsWithIgnoreCase(target, "http://") || startsWithIgnoreCase(target, "https://")) {
    // The search starts 3 characters after the position of "://", so the slashes of the scheme are
    // not taken for the start of the path. A target without a later slash stands for "/".
    const std::size_t slash = target.find('/', target.find("://") + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  if (target.empty() || target.front() != '/') return false;
  const std::size_t question = target.find('?');
  // The query is cut off before decoding, so an escaped question mark ("%3F") stays part of the
  // path.
  auto path = pathUnescape(target.substr(0, question));
  if (!path) return false;
  request.path = std::move(*path);
  request.rawQuery =
      question == std::string_view::npos ? std::string() : std::string(target.substr(question + 1));
  request.query = parseQuery(request.rawQuery);
  return true;
}

// The scheme and authority of a Referer ("http://127.0.0.1:17890/x?y" -> "http://127.0.0.1:17890").
std::string_view refererOrigin(std::string_view referer) {
  referer = trimView(referer);
  const std::size_t scheme = referer.find("://");
  // Text without a scheme comes back unchanged; isAllowedOrigin then refuses it, as each origin it
  // accepts contains "://".
  if (scheme == std::string_view::npos) return referer;
  return referer.substr(0, referer.find_first_of("/?#", scheme + 3));
}

// Percent-escapes what may not stand in a path as written in a Location header.
std::string escapePath(std::string_view path) {
  // '%', '?' and '#' are left out because the path has been decoded: written bare they would start
  // an escape, a query or a fragment. "/a b?" becomes "/a%20b%3F".
  static constexpr std::string_view kKept = "-._~!$&'()*+,;=:@/";
  std::string out;
  // Unsigned, because isalnum is undefined for the negative values a plain char can hold.
  for (unsigned char c : path) {
    if (std::isalnum(c) || kKept.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

// The port must be present and equal, so a bare "localhost" is refused. A foreign name that
// resolves to loopback still arrives here as that name, which is how such requests are told apart.
bool isAllowedHost(std::string_view host, int port) {
  const std::string h = toLower(trimView(host));
  return h == fmt::format("127.0.0.1:{}", port) || h == fmt::format("localhost:{}", port) ||
         h == fmt::format("[::1]:{}", port);
}

bool isAllowedOrigin(std::string_view origin, int port) {
  const std::string o = toLower(trimView(origin));
  if (o == fmt::format("http://127.0.0.1:{}", port) ||
      o == fmt::format("http://localhost:{}", port)) {
    return true;
  }
  for (std::string_view scheme : {"chrome-extension://", "moz-extension://"}) {
    // Any extension id is accepted, but the scheme must be followed by something.
    if (o.starts_with(scheme) && o.size() > scheme.size()) return true;
  }
  return false;
}

bool isEngineAgent(const HttpHeaders& headers) {
  auto agent = headers.get("User-Agent");
  return agent && trimView(*agent) == kEngineUserAgent;
}

// The first of the three headers that is present decides alone. A request with an Origin is judged
// by it, whatever its Sec-Fetch-Site or Referer say.
bool isCrossSite(const HttpHeaders& headers, int port) {
  if (auto origin = headers.get("Origin")) return !isAllowedOrigin(*origin, port);
  // Navigations and plain loads (an <img>, a <form>) carry no Origin; the fetch metadata tells
  // whether another site started them.
  if (auto site = headers.get("Sec-Fetch-Site")) {
    // "same-site" counts as foreign too, because a page on another port of the same host is
    // same-site without being the same origin. "same-origin" and "none", which stands for a load
    // the user started, pass.
    return equalsIgnoreCase(trimView(*site), "cross-site") ||
           equalsIgnoreCase(trimView(*site), "same-site");
  }
  // A browser without fetch metadata still names the page that started the load; clients that
  // are not browsers send none of the three.
  if (auto referer = headers.get("Referer")) return !isAllowedOrigin(refererOrigin(*referer), port);
  return false;
}

std::string cleanRequestPath(std::string_view path) {
  std::string rooted = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
  std::string cleaned = cleanPath(rooted);
  // Puts back the trailing slash, so that "/a/" and "/a" remain different paths. handle redirects
  // whenever the result differs from the path it was given, so cleaning a cleaned path must change
  // nothing, or the client would be redirected again and again.
  if (rooted.ends_with('/') && cleaned != "/") cleaned += '/';
  return cleaned;
}

Reply jsonReply(int status, const Json& value) {
  Reply reply;
  reply.status = status;
  reply.headers.set("Content-Type", "application/json; charset=utf-8");
  reply.body = encodeCompact(value) + "\n";
  return reply;
}

Json keyValues(std::initializer_list<std::pair<std::string, Json>> members) {
  // Copied because the elements of an initializer_list are const and could not be sorted or moved
  // from. The sort is stable, so of two members with the same key the one written later is
  // assigned last and wins.
  std::vector<std::pair<std::string, Json>> sorted(members);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Json object = Json::object();
  for (auto& [key, value] : sorted) object[key] = std::move(value);
  return object;
}

Reply jsonError(int status, std::string_view message) {
  return jsonReply(status, keyValues({{"error", std::string(message)}}));
}

Reply plainText(int status, std::string_view text) {
  Reply reply;
  reply.status = status;
  reply.headers.set("Content-Type", "text/plain; charset=utf-8");
  reply.headers.set("X-Content-Type-Options", "nosniff");
  reply.body = std::string(text);
  return reply;
}

Reply methodNotAllowed() {
  return plainText(405, "Method not allowed\n");
}
Reply notFound() {
  return plainText(404, "404 page not found\n");
}

// The location goes into the header as given, so it must already be escaped, as locationFor does.
// The body needs markup escaping on top, since '&' may stand in a path or query.
Reply redirect(std::string_view location) {
  Reply reply;
  reply.status = 301;
  reply.headers.set("Location", location);
  reply.headers.set("Content-Type", "text/html; charset=utf-8");
  reply.body = "<a href=\"" + escapeMarkup(location) + "\">Moved Permanently</a>.\n\n";
  return reply;
}

std::string locationFor(std::string_view path, std::string_view rawQuery) {
  std::string location = escapePath(path);
  // The query is appended as it arrived, still escaped; escaping it again would turn "%20" into
  // "%2520".
  if (!rawQuery.empty()) location += "?" + std::string(rawQuery);
  return location;
}

// Statuses without a case of their own are answered with 400. The cross-origin headers are set
// here as well, so the reply has them even when it is not sent through CrossOriginChannel.
Reply ApiCore::unreadableRequest(int status) {
  Reply reply;
  switch (status) {
    case 413:
      reply = plainText(413, "413 Request Entity Too Large\n");
      break;
    case 431:
      reply = plainText(431, "431 Request Header Fields Too Large\n");
      break;
    case 503:
      reply = plainText(503, "503 Service Unavailable: too many connections\n");
      reply.headers.set("Retry-After", "1");
      break;
    default:
      reply = plainText(400, "400 Bad Request\n");
      break;
  }
  setCrossOriginHeaders(reply.headers);
  return reply;
}

void ApiCore::handle(Request request, ReplyChannel& rawChannel) {
  CrossOriginChannel channel(rawChannel);
  const int port = context_.port;
  // Comes before everything else, preflights included. A missing Host becomes an empty string and
  // is refused.
  if (!isAllowedHost(request.headers.get("Host").value_or(""), port)) {
    channel.send(jsonError(403, kHostRefused));
    return;
  }
  // Answered alike for every target, before the route is known. Whether the page may use the route
  // is decided when the real request comes.
  if (request.method == "OPTIONS") {
    Reply preflight;
    preflight.status = 204;
    channel.send(std::move(preflight));
    return;
  }
  if (!parseTarget(request)) {
    channel.send(unreadableRequest(400));
    return;
  }
  const std::string cleaned = cleanRequestPath(request.path);
  // Redirecting instead of serving the other spelling means that the route lookup and the checks
  // below see one form of each path. Both sides are decoded; locationFor escapes the path again.
  if (cleaned != request.path) {
    channel.send(redirect(locationFor(cleaned, request.rawQuery)));
    return;
  }
  // The prefix ends in a slash. The same path without it would miss the route, so the client is
  // sent to the full form.
  if (cleaned + "/" == kSandboxPrefix) {
    channel.send(redirect(locationFor(kSandboxPrefix, request.rawQuery)));
    return;
  }

  // Kept in the request so that handlers open to any origin can still treat a foreign page
  // differently.
  request.crossSite = isCrossSite(request.headers, port);
  const Route* route = findRoute(cleaned);
  // The engine's own requests come back here only by way of a proxy or a name that leads to
  // loopback; they may fetch the test file and nothing else.
  if (isEngineAgent(request.headers) && !(route != nullptr && route->path == kSandboxPrefix)) {
    channel.send(jsonError(403, kEngineAgentRefused));
    return;
  }
  // Access and method rules belong to a route, so a path without one goes to the static files
  // before either is checked.
  if (route == nullptr) {
    channel.send(serveStaticFile(request));
    return;
  }
  // Checked before the method, so a foreign page gets 403 and not 405, whatever method it used.
  if (route->access == Access::OwnOrigins && request.crossSite) {
    channel.send(jsonError(403, kOriginRefused));
    return;
  }
  if (!methodAllowed(route->methods, request.method)) {
    channel.send(methodNotAllowed());
    return;
  }
  // Must be set before the handler starts, as the handler receives the token through the request.
  // Other routes keep the token they came with.
  if (route->watchClient) request.cancelled = channel.watchDisconnect();
  if (route->plain != nullptr) {
    channel.send(route->plain(request, context_));
  } else {
    route->stream(request, context_, channel);
  }
}

}  // namespace zephyn
