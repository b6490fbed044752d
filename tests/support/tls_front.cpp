/*
 * Ends TLS on a loopback port and copies the decrypted bytes to and from a plain backend without
 * interpreting them. The constructor loads the certificate and key, binds the port and starts an
 * accept thread, which gives each client a relay thread with its own backend connection. The
 * threads share a mutex-guarded list of client sockets and an eventfd that the destructor makes
 * readable to end their polls.
 */
#include "support/tls_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <stdexcept>

#include <fmt/format.h>

namespace zephyn::test {
namespace {

constexpr std::size_t kRelayChunk = 64 * 1024;
// A client that connects and says nothing does not hold the front's end back for longer.
constexpr int kHandshakeTimeoutSeconds = 5;

// One send may take only part: of 65536 bytes it might accept 40000, and the next pass offers the
// other 25536. On false, some bytes may already have gone out.
bool sendAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

// IPv4 only, so a backend listening on ::1 is not reached. The caller closes the returned
// descriptor.
int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

// Held by a unique_ptr member, so the SSL_CTX is freed even when the constructor throws and
// ~TlsFront does not run.
struct TlsFront::Context {
  SSL_CTX* ctx = nullptr;
  ~Context() { SSL_CTX_free(ctx); }
};

TlsFront::TlsFront(int backendPort, const std::string& certPem, const std::string& keyPem)
    : backendPort_(backendPort), context_(std::make_unique<Context>()) {
  // OpenSSL writes to the socket without MSG_NOSIGNAL: a client that hung up must not end the
  // test program.
  ::signal(SIGPIPE, SIG_IGN);
  context_->ctx = SSL_CTX_new(TLS_server_method());
  if (context_->ctx == nullptr) throw std::runtime_error("SSL_CTX_new failed");
  SSL_CTX_set_min_proto_version(context_->ctx, TLS1_2_VERSION);
  BIO* certBio = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
  BIO* keyBio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  // With the certificate set first, SSL_CTX_use_PrivateKey also rejects a key that does not match
  // it. The context takes its own references, so the local ones are released either way.
  const bool loaded = cert != nullptr && key != nullptr &&
                      SSL_CTX_use_certificate(context_->ctx, cert) == 1 &&
                      SSL_CTX_use_PrivateKey(context_->ctx, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(certBio);
  BIO_free(keyBio);
  if (!loaded) throw std::runtime_error("TLS certificate or key does not load");

  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0, so bind picks a free port and getsockname reads it back.
  socklen_t len = sizeof addr;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listenFd_, 128) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  acceptor_ = std::jthread([this](std::stop_token stop) { acceptLoop(stop); });
}

TlsFront::~TlsFront() {
  std::uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);  // never read: every poll sees it from now on
  acceptor_.request_stop();
  // Once the acceptor has ended, nothing can be added to the two lists below.
  if (acceptor_.joinable()) acceptor_.join();
  std::list<std::jthread> relays;
  {
    std::lock_guard lock(mutex_);
    // Wakes relays blocked in the handshake, which does not watch wakeFd_. The joins happen
    // outside the lock because each relay takes mutex_ before it ends.
    for (int fd : clientFds_) ::shutdown(fd, SHUT_RDWR);
    relays.swap(relays_);
  }
  relays.clear();  // joins
  ::close(listenFd_);
  ::close(wakeFd_);
}

std::string TlsFront::url(std::string_view pathAndQuery) const {
  return fmt::format("https://127.0.0.1:{}{}", port_, pathAndQuery);
}

void TlsFront::acceptLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval limit{kHandshakeTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // Held until both lists have their entry, so a relay that fails at once cannot remove its
    // descriptor too early.
    std::lock_guard lock(mutex_);
    clientFds_.push_back(fd);
    relays_.emplace_back([this, fd] { relay(fd); });
  }
}

void TlsFront::relay(int clientFd) {
  SSL* ssl = SSL_new(context_->ctx);
  SSL_set_fd(ssl, clientFd);
  // Stays -1 when the handshake or the backend connection fails, which skips the loop and leaves
  // only the client side to clean up.
  int backend = -1;
  if (SSL_accept(ssl) != 1) {
    ++failedHandshakes_;
  } else {
    ++handshakes_;
    timeval none{0, 0};
    ::setsockopt(clientFd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    backend = connectLoopback(backendPort_);
  }
  char buffer[kRelayChunk];
  while (backend >= 0) {
    pollfd fds[3] = {{clientFd, POLLIN, 0}, {backend, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // Bytes already decrypted are not seen by poll.
    const int ready = SSL_pending(ssl) > 0 ? 1 : ::poll(fds, 3, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || fds[2].revents != 0) break;
    // When poll was skipped, every revents is still 0, so the pending bytes must be tested again.
    if (SSL_pending(ssl) > 0 || fds[0].revents != 0) {
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) {
        if (SSL_get_error(ssl, n) == SSL_ERROR_WANT_READ) continue;
        break;
      }
      if (!sendAll(backend, buffer, static_cast<std::size_t>(n))) break;
      continue;
    }
    if (fds[1].revents != 0) {
      const ssize_t n = ::recv(backend, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      if (SSL_write(ssl, buffer, static_cast<int>(n)) <= 0) break;
    }
  }
  if (backend >= 0) {
    SSL_shutdown(ssl);
    ::close(backend);
  }
  SSL_free(ssl);
  // SSL_free leaves the descriptor open. Removing and closing it under one lock keeps the
  // destructor from shutting down a number the system has already reused.
  std::lock_guard lock(mutex_);
  clientFds_.remove(clientFd);
  ::close(clientFd);
}

}  // namespace zephyn::test
