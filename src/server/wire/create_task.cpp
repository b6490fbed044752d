/*
 * Reads a task creation body member by member into the caller's request; headers pass through a
 * local map because the request holds them behind a shared pointer.
 */
#include "server/wire/create_task.h"

namespace zephyn::wire {

bool fromJson(const Json& json, CreateTaskRequest& req) {
  std::optional<StringMap> headers;
  JsonReader r(json);
  r.read("url", req.url).read("fileName", req.fileName).read("saveDir", req.saveDir);
  r.read("category", req.category).read("maxConnections", req.maxConnections);
  r.read("headers", headers).read("expectedHash", req.expectedHash);
  r.read("autoStart", req.autoStart).read("totalSize", req.totalSize);
  r.read("acceptRanges", req.acceptRanges).read("source", req.source);
  if (!r.ok()) return false;
  // An absent or empty map leaves req.headers untouched.
  if (headers && !headers->empty()) req.headers = std::make_shared<const StringMap>(*headers);
  return true;
}

}  // namespace zephyn::wire
