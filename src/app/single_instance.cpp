#include "app/single_instance.h"

#include "base/json.h"

namespace zephyn {

bool isEngineRunning(HttpClient& client, const std::string& baseUrl) {
  HttpRequest req;
  req.url = baseUrl + "/api/state";
  req.totalTimeout = std::chrono::milliseconds(600);
  auto reply = client.send(req, std::stop_token());
  return reply && (*reply)->status == 200;
}

Status forwardURLToRunningInstance(HttpClient& client, const std::string& baseUrl,
                                   const std::string& address) {
  Json body = Json::object();
  body["url"] = address;
  body["source"] = kProtocolHandOverSource;
  HttpRequest req;
  req.method = "POST";
  req.url = baseUrl + "/api/browser/intercept";
  req.headers.set("Content-Type", "application/json");
  req.body = encodeCompact(body);
  req.totalTimeout = std::chrono::seconds(3);
  auto reply = client.send(req, std::stop_token());
  if (!reply) return failure(reply.error());
  return {};
}

}  // namespace zephyn
