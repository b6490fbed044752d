/*
 * A small blocking HTTP/1.1 client on a loopback socket that leaves the raw details of a reply
 * open to tests. Received bytes gather in buffer_, from which the readers cut lines, counted bytes
 * and chunks, so bytes that arrive early are kept for the next read. Event streams add a second
 * buffer on top of the chunks. Each reader turns its timeout into one deadline and hands the
 * remaining time to the calls below it.
 */
#include "support/http_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>
#include <cerrno>
#include <cstdlib>

namespace zephyn::test {
namespace {

using Clock = std::chrono::steady_clock;

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Never returns a negative value, because poll takes that as waiting without limit. A deadline 5
// ms in the past gives 0, which still picks up data that is ready.
std::chrono::milliseconds left(Clock::time_point deadline) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return d.count() < 0 ? std::chrono::milliseconds(0) : d;
}

}  // namespace

// Returns the first match when a header is repeated; headerCount tells whether there are more.
std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (sameName(n, name)) return v;
  }
  return std::nullopt;
}

int HttpReply::headerCount(std::string_view name) const {
  int count = 0;
  for (const auto& [n, v] : headers) count += sameName(n, name) ? 1 : 0;
  return count;
}

HttpTestConnection::HttpTestConnection(int port) : port_(port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    // A failed connect leaves -1, which makes later sends and reads fail at once instead of using
    // a closed descriptor.
    fd_ = -1;
    return;
  }
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

HttpTestConnection::~HttpTestConnection() {
  close();
}

void HttpTestConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool HttpTestConnection::sendRaw(std::string_view bytes) {
  while (!bytes.empty() && fd_ >= 0) {
    // send may take only part of the bytes, so the loop continues with the rest. MSG_NOSIGNAL
    // turns a write to a closed peer into an error instead of a signal that would end the test
    // process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return bytes.empty();
}

bool HttpTestConnection::send(std::string_view method, std::string_view target,
                              const ClientHeaders& headers, std::string_view body) {
  std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  bool hasHost = false;
  for (const auto& [name, value] : headers) hasHost = hasHost || sameName(name, "Host");
  // Host is added only when the caller gave none, so a test can send a Host of its own.
  if (!hasHost) request += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  // A POST without a body still states a length of 0, while a GET without one sends no length.
  if (!body.empty() || method == "POST") {
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n";
  request += body;
  return sendRaw(request);
}

// Does one wait and one receive. False covers a timeout, an error and a closed peer alike.
bool HttpTestConnection::fill(Timeout timeout) {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char chunk[65536];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> HttpTestConnection::readLine(Timeout timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const std::size_t end = buffer_.find("\r\n");
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      // Removes the line and its two end bytes, and leaves whatever follows for the next reader.
      buffer_.erase(0, end + 2);
      return line;
    }
    if (!fill(left(deadline))) return std::nullopt;
  }
}

std::optional<HttpReply> HttpTestConnection::readHead(Timeout timeout) {
  const auto deadline = Clock::now() + timeout;
  HttpReply reply;
  for (;;) {
    auto status = readLine(left(deadline));
    // The shortest usable status line is 12 characters: "HTTP/1.1 " takes 9, and the code takes
    // the 3 after it.
    if (!status || status->size() < 12) return std::nullopt;
    reply.status = std::atoi(status->substr(9, 3).c_str());
    reply.headers.clear();
    for (;;) {
      auto line = readLine(left(deadline));
      if (!line) return std::nullopt;
      if (line->empty()) break;
      const std::size_t colon = line->find(':');
      std::string value = colon == std::string::npos ? "" : line->substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // A line without a colon is kept whole as the name, with an empty value.
      reply.headers.emplace_back(line->substr(0, colon), value);
    }
    if (reply.status != 100) break;  // an interim reply; the real one follows
  }
  auto coding = reply.header("Transfer-Encoding");
  reply.chunked = coding && sameName(*coding, "chunked");
  return reply;
}

std::optional<std::string> HttpTestConnection::readChunk(Timeout timeout) {
  const auto deadline = Clock::now() + timeout;
  auto sizeLine = readLine(left(deadline));
  if (!sizeLine) return std::nullopt;
  // The size is hexadecimal and parsing stops at the first other character, so "1a;x" gives 26.
  const std::size_t size = std::strtoul(sizeLine->c_str(), nullptr, 16);
  if (size == 0) {
    (void)readLine(left(deadline));  // the blank line after the last chunk
    return std::nullopt;
  }
  auto data = readBytes(size, left(deadline));
  if (!data) return std::nullopt;
  (void)readLine(left(deadline));
  return data;
}

std::optional<std::string> HttpTestConnection::readEvent(Timeout timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Events end with a blank line and need not match chunk borders: one chunk may hold several,
    // and one event may span several. The rest waits in events_ for the next call.
    const std::size_t end = events_.find("\n\n");
    if (end != std::string::npos) {
      std::string event = events_.substr(0, end);
      events_.erase(0, end + 2);
      return event;
    }
    auto chunk = readChunk(left(deadline));
    if (!chunk) return std::nullopt;
    events_ += *chunk;
  }
}

std::optional<std::string> HttpTestConnection::readBytes(std::size_t count, Timeout timeout) {
  const auto deadline = Clock::now() + timeout;
  // On a timeout the bytes received so far stay in buffer_.
  while (buffer_.size() < count) {
    if (!fill(left(deadline))) return std::nullopt;
  }
  std::string data = buffer_.substr(0, count);
  buffer_.erase(0, count);
  return data;
}

std::optional<HttpReply> HttpTestConnection::readReply(bool headRequest, Timeout timeout) {
  const auto deadline = Clock::now() + timeout;
  auto reply = readHead(timeout);
  if (!reply) return std::nullopt;
  // These replies have no body even if their headers state a length, so waiting for one would only
  // run into the timeout.
  const bool noBody = headRequest || reply->status == 204 || reply->status == 304 ||
                      (reply->status >= 100 && reply->status < 200);
  if (noBody) return reply;
  // readChunk returns nullopt for the last chunk and for a failure alike, so the body holds
  // whatever arrived until then.
  if (reply->chunked) {
    while (auto chunk = readChunk(left(deadline))) reply->body += *chunk;
    return reply;
  }
  if (auto length = reply->header("Content-Length")) {
    auto body = readBytes(std::strtoull(length->c_str(), nullptr, 10), left(deadline));
    if (!body) return std::nullopt;
    reply->body = std::move(*body);
    return reply;
  }
  // With neither chunks nor a length, the body runs until the peer closes or the time is up.
  while (fill(left(deadline))) {
  }
  reply->body = std::move(buffer_);
  buffer_.clear();
  return reply;
}

// Reads and drops incoming bytes without adding them to buffer_, so use it once the replies have
// been read. A reset counts as closed too.
bool HttpTestConnection::waitForClose(Timeout timeout) {
  const auto deadline = Clock::now() + timeout;
  while (fd_ >= 0) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left(deadline).count())) <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return true;
  }
  return true;
}

HttpReply httpRequest(int port, std::string_view method, std::string_view target,
                      ClientHeaders headers, std::string_view body) {
  bool hasConnection = false;
  for (const auto& [name, value] : headers)
    hasConnection = hasConnection || sameName(name, "Connection");
  // Asking the server to close suits a connection used for a single request; a Connection header
  // from the caller takes precedence.
  if (!hasConnection) headers.emplace_back("Connection", "close");
  HttpTestConnection connection(port);
  // A failed send or read gives a default-built reply, so callers need to check the status.
  if (!connection.send(method, target, headers, body)) return {};
  return connection.readReply(method == "HEAD").value_or(HttpReply{});
}

}  // namespace zephyn::test
