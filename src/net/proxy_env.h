#pragma once
// Which proxy, if any, a request goes through, from the usual environment variables.
#include <string>

#include "net/url.h"

namespace zephyn {

struct ProxyEnvironment {
  std::string httpProxy;   // HTTP_PROXY, else http_proxy
  std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
  std::string noProxy;     // NO_PROXY, else no_proxy

  // Reads the process environment. HTTP_PROXY is ignored when REQUEST_METHOD is set: under a
  // CGI server that variable comes from the client's "Proxy" header.
  static ProxyEnvironment fromProcess();

  // The proxy address for `url` ("http://" added when it names no scheme), or empty for a
  // direct connection. Loopback hosts and "localhost" are always direct. NO_PROXY holds
  // comma-separated entries: "*", a host name (matching it and its subdomains), ".name"
  // (subdomains only), an IP address or CIDR block, each optionally with ":port".
  std::string proxyFor(const Url& url) const;
};

}  // namespace zephyn
