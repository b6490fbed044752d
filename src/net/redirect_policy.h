#pragma once
// How a redirect reply turns into the next request, and which requests may be sent at all.
// Pure: no sockets.
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http_client.h"
#include "net/url.h"

namespace zephyn {

// One request as sent on the wire, before or after a redirect.
struct HopRequest {
  std::string method;
  Url url;              // what is sent
  std::string urlText;  // what is reported: the caller's text for the first hop
  HttpHeaders headers;
  std::string body;
};

// True for the statuses that are followed when they carry a Location: 301, 302, 303, 307, 308.
bool isFollowedRedirect(int status);

// The headers that carry a user's secrets: "Authorization", "Proxy-Authorization", "Cookie" ...
bool isCredentialHeader(std::string_view name);

// The address a request for a resource given as `given` sends when it asks `target` (a final or
// renewed address of it), and whether the caller's credentials may go with it: they go only to
// the origin (scheme, host and port) they were given for, which then also gets the given
// address's user and password when the target has none of its own.
struct CredentialScope {
  std::string url;
  bool credentials = false;
};
CredentialScope credentialScope(const Url& given, const Url& target);

// The request that follows `previous` after a reply of `status` with `location`.
// 301, 302 and 303 turn any method but GET and HEAD into a body-less GET; 307 and 308 keep
// method and body. Credentials travel only to the origin of `initial`, the first request.
// A target that is not http or https is an error.
Result<HopRequest> redirectRequest(const HopRequest& previous, const Url& initial, int status,
                                   std::string_view location);

// True when `host` (a name, or an IP literal with or without brackets, in any form that the
// resolver reads as one) leads to this machine's loopback or unspecified address: 127.0.0.0/8,
// 0.0.0.0/8, ::1, ::, their IPv4-mapped and -compatible forms, "localhost" and names ending in
// ".localhost".
bool isLocalHost(std::string_view host);

// True when `url` leads to the engine's own API on `enginePort` (0: the client serves no
// engine). The engine's synthetic test file is not the API: fetching it has no effect.
bool isEngineAddress(const Url& url, int enginePort);
// The same for the test file alone, by decoded path.
bool isEngineTestFile(std::string_view path);

}  // namespace zephyn
