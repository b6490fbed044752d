/*
 * Picks the proxy for an address from environment values captured once in a ProxyEnvironment, so a
 * later change to the environment does not alter the choice. proxyFor selects a value by scheme,
 * then bypassed looks for a reason to go direct: localhost and loopback first, then the noProxy
 * list, where the first matching entry ends the search. Host and list are both lowered beforehand,
 * and IP literals are compared as bytes, not as text.
 */
#include "net/proxy_env.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "base/strings.h"

namespace zephyn {
namespace {

// A variable that is set but empty counts as unset, so the lower-case name still gets its turn.
std::string envAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
  }
  return {};
}

struct IpAddress {
  int family = 0;
  std::array<unsigned char, 16> bytes{};
  int bits() const { return family == AF_INET ? 32 : 128; }
};

std::optional<IpAddress> parseIp(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  std::string s(text);
  IpAddress ip;
  // For IPv4 only the first 4 bytes are written; the other 12 stay zero. The family tells readers
  // how many count.
  if (::inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET6;
    return ip;
  }
  return std::nullopt;
}

bool samePrefix(const IpAddress& a, const IpAddress& b, int bits) {
  if (a.family != b.family) return false;
  for (int i = 0; i < bits; ++i) {
    int mask = 0x80 >> (i % 8);
    if ((a.bytes[i / 8] & mask) != (b.bytes[i / 8] & mask)) return false;
  }
  return true;
}

bool isLoopback(const IpAddress& ip) {
  if (ip.family == AF_INET) return ip.bytes[0] == 127;
  static const std::array<unsigned char, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                         0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == kV6Loopback;
}

std::string defaultPort(const Url& url) {
  if (!url.port.empty()) return url.port;
  return url.scheme == "https" ? "443" : "80";
}

// Splits "host:port", "[v6]:port" or a bare host; a bare IPv6 address has no port.
std::pair<std::string_view, std::string_view> splitHostPort(std::string_view entry) {
  if (entry.starts_with('[')) {
    auto close = entry.find(']');
    if (close == std::string_view::npos) return {entry, {}};
    std::string_view rest = entry.substr(close + 1);
    return {entry.substr(1, close - 1), rest.starts_with(':') ? rest.substr(1) : ""};
  }
  auto colon = entry.rfind(':');
  // Two or more colons mean a bare IPv6 address: in "fe80::1" the first colon is not the last, so
  // "1" is not taken for a port.
  if (colon == std::string_view::npos || entry.find(':') != colon) return {entry, {}};
  return {entry.substr(0, colon), entry.substr(colon + 1)};
}

bool entryMatches(std::string_view entry, const std::string& host, const std::string& port,
                  const std::optional<IpAddress>& hostIp) {
  if (auto slash = entry.find('/'); slash != std::string_view::npos) {
    auto net = parseIp(entry.substr(0, slash));
    auto bits = parseInt64(entry.substr(slash + 1));
    // The range check must come before samePrefix, which trusts its bit count.
    return net && hostIp && bits && *bits >= 0 && *bits <= net->bits() &&
           samePrefix(*net, *hostIp, static_cast<int>(*bits));
  }
  auto [name, entryPort] = splitHostPort(entry);
  if (!entryPort.empty() && entryPort != port) return false;
  // An entry that is an IP address is decided here and never reaches the name rules, so an IPv6
  // address matches however it is abbreviated.
  if (auto ip = parseIp(name)) return hostIp && samePrefix(*ip, *hostIp, ip->bits());
  // "*.example.com" becomes ".example.com" and then matches subdomains only.
  if (name.starts_with("*.")) name.remove_prefix(1);
  if (name.starts_with('.')) return host.size() > name.size() && host.ends_with(name);
  if (host == name) return true;
  // The character before the suffix must be a dot: "example.com" matches "a.example.com" but not
  // "badexample.com".
  return host.size() > name.size() && host.ends_with(name) &&
         host[host.size() - name.size() - 1] == '.';
}

bool bypassed(std::string_view noProxy, const Url& url) {
  std::string host = toLower(url.host);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host == "localhost") return true;
  auto hostIp = parseIp(host);
  if (hostIp && isLoopback(*hostIp)) return true;
  std::string port = defaultPort(url);
  std::string list = toLower(noProxy);
  std::string_view rest = list;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view entry = trimView(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entryMatches(entry, host, port, hostIp)) return true;
  }
  return false;
}

}  // namespace

ProxyEnvironment ProxyEnvironment::fromProcess() {
  ProxyEnvironment env;
  // The mere presence of REQUEST_METHOD, even empty, shuts out both spellings of the HTTP proxy;
  // the HTTPS one is still read.
  if (std::getenv("REQUEST_METHOD") == nullptr) env.httpProxy = envAny("HTTP_PROXY", "http_proxy");
  env.httpsProxy = envAny("HTTPS_PROXY", "https_proxy");
  env.noProxy = envAny("NO_PROXY", "no_proxy");
  return env;
}

std::string ProxyEnvironment::proxyFor(const Url& url) const {
  const std::string& proxy = url.scheme == "https" ? httpsProxy : httpProxy;
  if (isBlank(proxy) || bypassed(noProxy, url)) return {};
  std::string p = trim(proxy);
  if (p.find("://") == std::string::npos) p = "http://" + p;
  return p;
}

}  // namespace zephyn
