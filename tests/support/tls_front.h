#pragma once
// TLS in front of a TestHttpServer: accepts TLS connections on a port of 127.0.0.1 and passes
// each one's bytes to and from the plain server, so that every fault the server can inject
// also works over HTTPS. One thread per connection; HTTP/1.1 only (no ALPN).
//
//   TestHttpServer server;
//   TlsFront tls(server.port(), pki.serverCertPem, pki.serverKeyPem);
//   ... client fetches tls.url("/file.bin") ...
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace zephyn::test {

class TlsFront {
 public:
  // Throws when it cannot listen or the certificate and key do not load.
  TlsFront(int backendPort, const std::string& certPem, const std::string& keyPem);
  ~TlsFront();  // closes every connection and joins every thread
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:PORT" + pathAndQuery
  std::string url(std::string_view pathAndQuery) const;
  // TLS handshakes that completed, and those the client broke off.
  int handshakes() const { return handshakes_.load(); }
  int failedHandshakes() const { return failedHandshakes_.load(); }

 private:
  struct Context;
  void acceptLoop(std::stop_token stop);
  void relay(int clientFd);

  int backendPort_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  int port_ = 0;
  std::unique_ptr<Context> context_;
  std::atomic<int> handshakes_{0};
  std::atomic<int> failedHandshakes_{0};
  std::mutex mutex_;
  std::list<int> clientFds_;        // open client sockets, shut down at the end
  std::list<std::jthread> relays_;  // joined at the end
  std::jthread acceptor_;
};

}  // namespace zephyn::test
