#pragma once
// A small HTTP/1.1 client for tests of servers on the loopback address: requests as written,
// replies parsed whole or read piece by piece (chunks, server-sent events, raw bytes).
//
//   auto reply = httpRequest(port, "POST", "/api/tasks", {{"Origin", "http://evil.test"}}, "{}");
//   EXPECT_EQ(reply.status, 403);
//
//   HttpTestConnection stream(port);
//   stream.send("GET", "/api/stream");
//   auto head = stream.readHead();
//   auto first = stream.readEvent();
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zephyn::test {

using ClientHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int status = 0;  // 0: no reply arrived
  ClientHeaders headers;
  std::string body;
  bool chunked = false;

  // The first value of `name` (letter case ignored), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  int headerCount(std::string_view name) const;
};

class HttpTestConnection {
 public:
  using Timeout = std::chrono::milliseconds;
  static constexpr Timeout kDefaultTimeout{10000};

  explicit HttpTestConnection(int port);
  ~HttpTestConnection();
  HttpTestConnection(const HttpTestConnection&) = delete;
  HttpTestConnection& operator=(const HttpTestConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool sendRaw(std::string_view bytes);
  // Adds "Host: 127.0.0.1:<port>" unless `headers` has a Host, and "Content-Length" when there
  // is a body or the method is POST.
  bool send(std::string_view method, std::string_view target, const ClientHeaders& headers = {},
            std::string_view body = {});

  // One whole reply: its body by Content-Length, chunks, or until the server closes.
  std::optional<HttpReply> readReply(bool headRequest = false, Timeout timeout = kDefaultTimeout);
  // The status line and headers only; the body follows through the readers below.
  std::optional<HttpReply> readHead(Timeout timeout = kDefaultTimeout);
  // The next chunk's data; nullopt after the last chunk, on a timeout or a closed connection.
  std::optional<std::string> readChunk(Timeout timeout = kDefaultTimeout);
  // The next server-sent event, "data: ..." without the blank line, from a chunked body.
  std::optional<std::string> readEvent(Timeout timeout = kDefaultTimeout);
  // Exactly `count` bytes of an unchunked body.
  std::optional<std::string> readBytes(std::size_t count, Timeout timeout = kDefaultTimeout);
  // True when the server closes the connection within the timeout.
  bool waitForClose(Timeout timeout = kDefaultTimeout);
  void close();

 private:
  bool fill(Timeout timeout);
  std::optional<std::string> readLine(Timeout timeout);

  int fd_ = -1;
  int port_;
  std::string buffer_;
  std::string events_;  // chunk data not yet cut into events
};

// One request on a connection of its own ("Connection: close" unless given).
HttpReply httpRequest(int port, std::string_view method, std::string_view target,
                      ClientHeaders headers = {}, std::string_view body = {});

}  // namespace zephyn::test
