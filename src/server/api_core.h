#pragma once
// The core of the local API: who may call it, the cross-origin headers on every reply, path
// cleaning, the route table, and the reply shapes that every endpoint shares.
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/json.h"
#include "server/http_message.h"

namespace zephyn {

class Manager;
class Desktop;
class SnapshotBroadcaster;
class SnapshotCache;

// What every endpoint reaches the engine through.
struct ApiContext {
  Manager& manager;
  Desktop& desktop;
  int port;  // the bound port: the only Host and Origin port accepted, and the windows' port
  SnapshotBroadcaster& broadcaster;
  SnapshotCache& snapshots;  // each task's JSON, encoded once per change
  std::function<void()> scheduleExit;  // ends the process shortly after the current reply
  std::chrono::milliseconds probeTimeLimit;
  std::shared_ptr<const Clock> clock;  // the manager's
};

class ApiCore {
 public:
  explicit ApiCore(ApiContext context) : context_(std::move(context)) {}
  // Serves one request; every reply carries the cross-origin headers.
  void handle(Request request, ReplyChannel& channel);
  // The reply to a request that could not be read whole (400, 413, 431), or to a connection
  // that finds no room (503).
  static Reply unreadableRequest(int status);

 private:
  ApiContext context_;
};

inline constexpr std::string_view kOriginRefused = "origin not allowed";
inline constexpr std::string_view kEngineAgentRefused = "requests of the engine itself not allowed";

// Access rules. The engine answers only requests addressed to itself by a loopback name, so that
// a rebound DNS name cannot reach it; and a page of another site, whose browser marks the
// request with its Origin or as cross-site, may only hand downloads over.
bool isAllowedHost(std::string_view host, int port);
bool isAllowedOrigin(std::string_view origin, int port);
bool isCrossSite(const HttpHeaders& headers, int port);
// The request carries the User-Agent that the engine's own outgoing requests send.
bool isEngineAgent(const HttpHeaders& headers);

// "/a//b/./c/../" -> "/a/b/"; a final slash stays.
std::string cleanRequestPath(std::string_view path);

// Reply shapes.
Reply jsonReply(int status, const Json& value);
// An object built from key-value pairs: its keys in ascending order.
Json keyValues(std::initializer_list<std::pair<std::string, Json>> members);
Reply jsonError(int status, std::string_view message);
Reply plainText(int status, std::string_view text);
Reply methodNotAllowed();
Reply notFound();
Reply redirect(std::string_view location);
// The path (percent-escaped where needed) and the query, as a Location.
std::string locationFor(std::string_view path, std::string_view rawQuery);

}  // namespace zephyn
