/*
 * Builds the request that follows a redirect out of the previous one. The location is resolved
 * against the previous address, the status decides whether method and body survive, and the
 * headers are then copied except those that no longer fit the new target.
 */
#include "engine/redirect_policy.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace zephyn {
namespace {

constexpr std::string_view kCredentialHeaders[] = {"Authorization", "Www-Authenticate", "Cookie",
                                                   "Cookie2"};

std::string bareHost(std::string_view host) {
  return toLower(host);
}

bool sameOrSubdomain(std::string_view target, std::string_view initial) {
  std::string t = bareHost(target);
  std::string i = bareHost(initial);
  // For "example.com" the target "cdn.example.com" passes, but "badexample.com" does not, because
  // the character before the match must be a dot.
  return t == i || (t.size() > i.size() && t.ends_with(i) && t[t.size() - i.size() - 1] == '.');
}

bool isCredential(std::string_view name) {
  for (auto c : kCredentialHeaders) {
    if (equalsIgnoreCase(name, c)) return true;
  }
  return false;
}

}  // namespace

bool isFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Result<HopRequest> redirectRequest(const HopRequest& previous, std::string_view initialHost,
                                   int status, std::string_view location) {
  auto target = resolveReference(previous.url, location);
  if (!target) return failure(target.error());
  if (target->scheme != "http" && target->scheme != "https") {
    return failure(fmt::format("unsupported protocol scheme \"{}\"", target->scheme));
  }
  HopRequest next;
  next.url = *target;
  next.urlText = target->text;
  next.method = previous.method;
  bool keepBody = status == 307 || status == 308;
  // After 301, 302 or 303 a POST becomes a GET without a body and a HEAD stays a HEAD; 307 and 308
  // repeat both method and body.
  if (!keepBody && previous.method != "GET" && previous.method != "HEAD") next.method = "GET";
  if (keepBody) next.body = previous.body;
  bool trusted = sameOrSubdomain(target->host, initialHost);
  for (const auto& [name, value] : previous.headers.fields()) {
    // A credential left out here is also missing from the returned request, so a later hop built
    // from that one cannot bring it back.
    if (!trusted && isCredential(name)) continue;
    if (!keepBody &&
        (equalsIgnoreCase(name, "Content-Type") || equalsIgnoreCase(name, "Content-Length"))) {
      continue;
    }
    next.headers.add(name, value);
  }
  return next;
}

}  // namespace zephyn
