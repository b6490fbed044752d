#include "net/redirect_policy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "base/strings.h"

namespace zephyn {
namespace {

constexpr std::string_view kCredentialHeaders[] = {"Authorization", "Proxy-Authorization",
                                                   "Www-Authenticate", "Cookie", "Cookie2"};

bool isLocalIpv4(const in_addr& address) {
  const std::uint32_t a = ntohl(address.s_addr);
  return (a >> 24) == 127 || (a >> 24) == 0;
}

bool isLocalIpv6(const in6_addr& address) {
  const unsigned char* b = address.s6_addr;
  const auto zeros = [b](int from, int to) {
    for (int i = from; i < to; ++i) {
      if (b[i] != 0) return false;
    }
    return true;
  };
  in_addr embedded{};
  std::memcpy(&embedded, b + 12, 4);
  // ::, ::1, ::127.a.b.c (IPv4-compatible) and ::ffff:a.b.c.d (IPv4-mapped).
  if (zeros(0, 12)) return b[12] == 127 || (zeros(12, 15) && b[15] <= 1);
  if (zeros(0, 10) && b[10] == 0xff && b[11] == 0xff) return isLocalIpv4(embedded);
  return false;
}

// No empty, "." or ".." segment: the engine's router would send such a path elsewhere.
bool isCleanPath(std::string_view path) {
  const std::string withEnd = std::string(path) + "/";
  for (std::string_view bad : {"//", "/./", "/../"}) {
    if (withEnd.find(bad) != std::string::npos) return false;
  }
  return true;
}

}  // namespace

bool isLocalHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // A zone such as "%eth0" is cut off because inet_pton does not accept one; the final dot of a
  // fully qualified name goes too, so "localhost." is recognised.
  if (auto zone = host.find('%'); zone != std::string_view::npos) host = host.substr(0, zone);
  if (host.ends_with('.')) host.remove_suffix(1);
  const std::string name = toLower(host);
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, name.c_str(), &v6) == 1) return isLocalIpv6(v6);
  // inet_aton reads the short, decimal, octal and hexadecimal forms ("127.1", "2130706433").
  in_addr v4{};
  return name.find_first_not_of("0123456789abcdefx.") == std::string::npos &&
         ::inet_aton(name.c_str(), &v4) != 0 && isLocalIpv4(v4);
}

bool isEngineTestFile(std::string_view path) {
  // Without its final slash the test file's address only redirects to the form with it.
  const bool under = path.starts_with(kEngineTestFilePrefix) ||
                     path == kEngineTestFilePrefix.substr(0, kEngineTestFilePrefix.size() - 1);
  return under && isCleanPath(path);
}

bool isEngineAddress(const Url& url, int enginePort) {
  if (enginePort <= 0 || !isLocalHost(url.host)) return false;
  const std::string_view port = !url.port.empty()       ? std::string_view(url.port)
                                : url.scheme == "https" ? "443"
                                                        : "80";
  return parseInt64(port) == enginePort && !isEngineTestFile(url.path);
}

bool isCredentialHeader(std::string_view name) {
  for (auto c : kCredentialHeaders) {
    if (equalsIgnoreCase(name, c)) return true;
  }
  return false;
}

CredentialScope credentialScope(const Url& given, const Url& target) {
  CredentialScope scope{target.text, sameOrigin(given, target)};
  if (scope.credentials && target.user.empty() && !given.user.empty()) {
    if (auto withUser = withUserInfo(target, given.user, given.password)) scope.url = *withUser;
  }
  return scope;
}

bool isFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Result<HopRequest> redirectRequest(const HopRequest& previous, const Url& initial, int status,
                                   std::string_view location) {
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
  if (!keepBody && previous.method != "GET" && previous.method != "HEAD") next.method = "GET";
  if (keepBody) next.body = previous.body;
  const CredentialScope scope = credentialScope(initial, *target);
  if (scope.url != target->text) {
    if (auto withUser = parseUrl(scope.url)) next.url = *withUser;
  }
  for (const auto& [name, value] : previous.headers.fields()) {
    if (!scope.credentials && isCredentialHeader(name)) continue;
    if (!keepBody &&
        (equalsIgnoreCase(name, "Content-Type") || equalsIgnoreCase(name, "Content-Length"))) {
      continue;
    }
    next.headers.add(name, value);
  }
  return next;
}

}  // namespace zephyn
