#pragma once
// Talking to an engine that already runs on the configured port.
#include <string>

#include "base/error.h"
#include "engine/http_client.h"

namespace zephyn {

inline constexpr const char* kProtocolHandOverSource = "브라우저 프로토콜 연동";

// GET <base>/api/state within 600 ms answered with 200.
bool isEngineRunning(HttpClient& client, const std::string& baseUrl);
// POSTs {"url", "source"} to <base>/api/browser/intercept within 3 s; the reply is not examined.
Status forwardURLToRunningInstance(HttpClient& client, const std::string& baseUrl,
                                   const std::string& address);

}  // namespace zephyn
