// The loopback server fixture itself, driven over plain sockets so that its own faults do not
// hide behind the HTTP client's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "support/sandbox.h"
#include "support/test_http_server.h"

namespace zephyn::test {
namespace {

// Holds one connected loopback socket. The destructor closes it, so a test hangs up on the server
// by letting the object go out of scope.
class Socket {
 public:
  explicit Socket(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A fatal assertion returns from its function and cannot be used in a constructor, so a
    // refused connection is recorded as a non-fatal failure and the test carries on.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE();
  }
  ~Socket() { ::close(fd_); }
  // One ::send call has to take the whole string; a short or failed send counts as a failure. The
  // assertion leaves only this helper, so the calling test goes on to its next line.
  void send(const std::string& s) {
    ASSERT_EQ(::send(fd_, s.data(), s.size(), 0), (ssize_t)s.size());
  }
  // Everything until the server closes.
  std::string readAll() {
    // Blocks until recv gives 0 or an error, and returns what came before either. The server has
    // to end the connection, so requests read this way carry "Connection: close" or provoke a
    // hang-up.
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) out.append(buf, n);
    return out;
  }
  // Exactly `n` bytes (fewer when the server closes first).
  std::string read(std::size_t n) {
    std::string out;
    char buf[65536];
    while (out.size() < n) {
      // Asking for no more than is still missing leaves later bytes in the socket for the next
      // read.
      ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, got);
    }
    return out;
  }

 private:
  int fd_;
};

struct Parsed {
  std::string head;
  std::string body;
};
// Cuts at the first blank line. The head keeps the line end of its last header, so a search for
// "Name: value\r\n" also finds that one. In "HTTP/1.1 200 OK\r\nA: b\r\n\r\nhi" the blank line is
// found at 21, the head is the first 23 characters and the body starts at 25. Without a blank line
// everything is head and the body is empty.
Parsed split(const std::string& reply) {
  auto end = reply.find("\r\n\r\n");
  if (end == std::string::npos) return {reply, ""};
  return {reply.substr(0, end + 2), reply.substr(end + 4)};
}

// `extra` is pasted between two header lines, so it must be empty or whole lines that each end in
// "\r\n". "Connection: close" is what lets readAll return once the reply is complete.
std::string get(int port, const std::string& path, const std::string& extra = "") {
  Socket s(port);
  s.send("GET " + path + " HTTP/1.1\r\nHost: x\r\n" + extra + "Connection: close\r\n\r\n");
  return s.readAll();
}

TEST(TestHttpServer, AnswersRangesAsServersDo) {
  TestHttpServer server;
  const std::string data = patternContent(100);
  server.serveFile("/f", data);
  struct Case {
    std::string range;
    std::string statusLine;
    std::string contentRange;  // empty: none expected
    std::string body;
  };
  // The file's last byte is 99, so an end of 500 is cut to 99 and "-5" means the last five bytes,
  // 95 to 99. A start of 100 is just past the end and gets 416. A reversed range, a list of ranges
  // and an unknown unit are ignored, and the whole file comes with 200.
  const Case cases[] = {
      {"bytes=0-0", "HTTP/1.1 206 Partial Content", "bytes 0-0/100", data.substr(0, 1)},
      {"bytes=10-19", "HTTP/1.1 206 Partial Content", "bytes 10-19/100", data.substr(10, 10)},
      {"bytes=90-", "HTTP/1.1 206 Partial Content", "bytes 90-99/100", data.substr(90)},
      {"bytes=95-500", "HTTP/1.1 206 Partial Content", "bytes 95-99/100", data.substr(95)},
      {"bytes=-5", "HTTP/1.1 206 Partial Content", "bytes 95-99/100", data.substr(95)},
      {"bytes=100-", "HTTP/1.1 416 Requested Range Not Satisfiable", "bytes */100", ""},
      {"bytes=5-2", "HTTP/1.1 200 OK", "", data},
      {"bytes=0-1,5-6", "HTTP/1.1 200 OK", "", data},
      {"items=0-1", "HTTP/1.1 200 OK", "", data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto [head, body] = split(get(server.port(), "/f", "Range: " + c.range + "\r\n"));
    EXPECT_TRUE(head.starts_with(c.statusLine + "\r\n")) << head;
    // A reply that is not partial must leave the header out altogether, not just give it another
    // value.
    if (c.contentRange.empty()) {
      EXPECT_EQ(head.find("Content-Range"), std::string::npos);
    } else {
      EXPECT_NE(head.find("Content-Range: " + c.contentRange + "\r\n"), std::string::npos) << head;
    }
    // The length is that of the part sent, not of the file: 10 for "bytes=10-19", and 0 for the
    // 416 reply.
    EXPECT_NE(head.find("Content-Length: " + std::to_string(c.body.size()) + "\r\n"),
              std::string::npos);
    EXPECT_EQ(body, c.body);
  }
}

TEST(TestHttpServer, KeepsConnectionsAliveAndRecordsExactHeads) {
  TestHttpServer server;
  server.serveFile("/a", "hello");
  Socket s(server.port());
  // The doubled space and the trailing one are deliberate: rawHead has to keep them, while
  // header() returns the value trimmed and finds it under a lower-case name.
  const std::string first = "HEAD /a?x=1 HTTP/1.1\r\nHost: h\r\nX-One:  spaced \r\n\r\n";
  s.send(first);
  // The second request waits until the first is recorded, so the server cannot receive both heads
  // in one read.
  ASSERT_TRUE(waitFor([&] { return server.requests().size() == 1; }));
  s.send("GET /a HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  // Nothing has been read so far, so this holds both replies back to back. A HEAD reply with a
  // body would put "hello" in it twice, and then find and rfind would disagree.
  std::string reply = s.readAll();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].rawHead, first);
  EXPECT_EQ(requests[0].method, "HEAD");
  EXPECT_EQ(requests[0].path, "/a");
  EXPECT_EQ(requests[0].query, "x=1");
  EXPECT_EQ(requests[0].header("x-one"), "spaced");
  EXPECT_EQ(requests[0].connection, requests[1].connection);
  EXPECT_EQ(server.acceptedConnections(), 1);
  // The HEAD reply has headers only; the GET reply follows on the same connection.
  EXPECT_EQ(reply.find("hello"), reply.rfind("hello"));
  EXPECT_TRUE(reply.ends_with("\r\n\r\nhello"));
}

// All faults are set on one file, one after another. Some use themselves up, while others stay
// until switched off, so each step must leave the file normal for the next.
TEST(TestHttpServer, InjectsFaults) {
  TestHttpServer server;
  const std::string data = patternContent(5000);
  auto file = server.serveFile("/f", data);

  // Counts down per request: two replies of 503, then the third is served normally.
  file.failFirst(2, 503);
  EXPECT_TRUE(get(server.port(), "/f").starts_with("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_TRUE(get(server.port(), "/f").starts_with("HTTP/1.1 503"));
  EXPECT_TRUE(get(server.port(), "/f").starts_with("HTTP/1.1 200"));

  // Cuts a single reply: the first body ends after 1000 of 5000 bytes and the next one is whole.
  file.dropAfter(1000);
  EXPECT_EQ(split(get(server.port(), "/f")).body, data.substr(0, 1000));
  EXPECT_EQ(split(get(server.port(), "/f")).body, data);

  // Stays on until it is called with false. The reply also stops announcing Accept-Ranges.
  file.ignoreRange();
  auto [head, body] = split(get(server.port(), "/f", "Range: bytes=10-20\r\n"));
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200"));
  EXPECT_EQ(head.find("Accept-Ranges"), std::string::npos);
  EXPECT_EQ(body, data);
  file.ignoreRange(false);

  // Only the start moves: a request for 10-20 is answered with 15-20, which is 20 - 15 + 1 = 6
  // bytes. Header and body agree with each other but not with the request.
  file.shiftRange(5);
  auto shifted = split(get(server.port(), "/f", "Range: bytes=10-20\r\n"));
  EXPECT_NE(shifted.head.find("Content-Range: bytes 15-20/5000"), std::string::npos);
  EXPECT_EQ(shifted.body, data.substr(15, 6));
  file.shiftRange(0);

  // The tag has to be read before newVersion replaces it, because the If-Range request below needs
  // the outdated one.
  std::string oldTag = file.currentEtag();
  file.newVersion("second");
  EXPECT_NE(file.currentEtag(), oldTag);
  // A stale If-Range validator gets the whole new body.
  auto stale = split(get(server.port(), "/f", "Range: bytes=0-0\r\nIf-Range: " + oldTag + "\r\n"));
  EXPECT_TRUE(stale.head.starts_with("HTTP/1.1 200"));
  EXPECT_EQ(stale.body, "second");

  // split does not decode chunks, so the body is compared in its wire form. Bytes 1-2 of "second"
  // are "ec", sent as a chunk of size 2 and followed by the closing chunk of size 0. The unknown
  // total shows as "*" in Content-Range.
  file.chunked().unknownTotal();
  auto chunked = split(get(server.port(), "/f", "Range: bytes=1-2\r\n"));
  EXPECT_NE(chunked.head.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_NE(chunked.head.find("Content-Range: bytes 1-2/*"), std::string::npos);
  EXPECT_EQ(chunked.body, "2\r\nec\r\n0\r\n\r\n");
}

TEST(TestHttpServer, InjectsTheFaultsOfHardNetworks) {
  TestHttpServer server;
  const std::string data = patternContent(5000);
  auto file = server.serveFile("/f", data);
  const std::string ranged = "Range: bytes=100-199\r\n";

  // A ranged reply with the right head and the bytes from the first one.
  file.bodyFromStart();
  auto wrong = split(get(server.port(), "/f", ranged));
  EXPECT_NE(wrong.head.find("Content-Range: bytes 100-199/5000"), std::string::npos);
  EXPECT_EQ(wrong.body, data.substr(0, 100));
  file.bodyFromStart(false);

  // Another strong tag for each reply of the same bytes.
  file.rotateEtag();
  auto tagOf = [&] {
    auto head = split(get(server.port(), "/f", ranged)).head;
    auto at = head.find("ETag: ");
    return head.substr(at, head.find("\r\n", at) - at);
  };
  EXPECT_NE(tagOf(), tagOf());
  file.rotateEtag(false);

  // Compressed only when asked.
  file.gzipWhenAsked();
  auto plain = split(get(server.port(), "/f"));
  EXPECT_EQ(plain.head.find("Content-Encoding"), std::string::npos);
  EXPECT_EQ(plain.body, data);
  auto zipped = split(get(server.port(), "/f", "Accept-Encoding: gzip, deflate\r\n"));
  EXPECT_NE(zipped.head.find("Content-Encoding: gzip"), std::string::npos);
  EXPECT_EQ(zipped.body, FileResource::gzipStandIn(data));
  file.gzipWhenAsked(false);

  // Silence after the head and 10 body bytes, and silence before the head: both end only when
  // the client closes.
  file.stallAfter(10);
  {
    Socket s(server.port());
    s.send("GET /f HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got;
    while (got.find("\r\n\r\n") == std::string::npos || split(got).body.size() < 10) {
      std::string more = s.read(1);
      ASSERT_FALSE(more.empty());
      got += more;
    }
    EXPECT_EQ(split(got).body, data.substr(0, 10));
  }
  file.stallHead();
  {
    const int before = file.requests();
    Socket s(server.port());
    s.send("GET /f HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(waitFor([&] { return file.requests() == before + 1; }));
  }  // closed here, which ends the server's wait
  EXPECT_EQ(split(get(server.port(), "/f")).body, data);

  // At most one reply at a time: a second request while the first is held gets 503.
  file.limitConcurrent(1).stallAfter(10);
  {
    // The silent reply before may take a moment to see its client gone, and holds the one
    // place until it does.
    std::optional<Socket> held;
    ASSERT_TRUE(waitFor([&] {
      held.emplace(server.port());
      held->send("GET /f HTTP/1.1\r\nHost: x\r\n\r\n");
      return held->read(12) == "HTTP/1.1 200";
    }));
    EXPECT_TRUE(get(server.port(), "/f").starts_with("HTTP/1.1 503"));
  }
  EXPECT_TRUE(waitFor([&] { return get(server.port(), "/f").starts_with("HTTP/1.1 200"); }));
}

TEST(TestHttpServer, RoutesRedirectsAndRawReplies) {
  TestHttpServer server;
  server.route("/echo", [](const RecordedRequest& r) {
    return Reply::of(201, r.body).header("X-Method", r.method);
  });
  // The hops are numbered from 0: /hop/0 leads to /hop/1, and that one, being the last of the two,
  // to /echo.
  server.redirectChain("/hop", 2, "/echo", 301);
  // Announces 10 bytes but writes 3, so a client sees a body cut short.
  server.rawRoute("/raw", [](const RecordedRequest&, RawConnection& c) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");  // then hangs up
  });

  Socket s(server.port());
  s.send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody");
  auto [head, body] = split(s.readAll());
  EXPECT_TRUE(head.starts_with("HTTP/1.1 201 Created\r\n"));
  EXPECT_NE(head.find("X-Method: POST"), std::string::npos);
  EXPECT_EQ(body, "body");
  EXPECT_EQ(server.requestsFor("/echo").at(0).body, "body");

  EXPECT_NE(get(server.port(), "/hop/0").find("Location: /hop/1\r\n"), std::string::npos);
  EXPECT_NE(get(server.port(), "/hop/1").find("Location: /echo\r\n"), std::string::npos);
  EXPECT_TRUE(split(get(server.port(), "/raw")).body == "abc");
  EXPECT_TRUE(get(server.port(), "/nothing").starts_with("HTTP/1.1 404"));
}

TEST(TestHttpServer, ShutsDownWithBusyAndIdleConnections) {
  // Kept behind a pointer so that reset() runs the destructor at a chosen moment and can be timed.
  auto server = std::make_unique<TestHttpServer>();
  server->serveFile("/slow", patternContent(1 << 20)).trickle(1000);
  Socket idle(server->port());
  Socket busy(server->port());
  busy.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  // Both waits come before the shutdown: the idle connection must have been accepted and the slow
  // request read, or there would be less to shut down than the test means to cover.
  ASSERT_TRUE(waitFor([&] { return server->openConnections() == 2; }));
  ASSERT_TRUE(waitFor([&] { return server->requests().size() == 1; }));
  auto started = std::chrono::steady_clock::now();
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  // This would block if the shutdown had left the connection open.
  busy.readAll();  // the server closed it
}

TEST(TestHttpServer, ServesConcurrentClientsAndSurvivesVanishingOnes) {
  TestHttpServer server;
  const std::string data = patternContent(3 << 20);
  server.serveFile("/big", data);
  {
    Socket quitter(server.port());
    quitter.send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
    // Takes 1000 bytes of a 3 MiB (3145728 byte) reply and then leaves, so the server is writing
    // to a client that has gone.
    quitter.read(1000);
  }  // closed mid-reply
  std::vector<std::jthread> clients;
  std::atomic<int> complete{0};
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      if (split(get(server.port(), "/big")).body == data) ++complete;
    });
  }
  // Destroying a jthread joins it, so all four clients have finished before the counter is read.
  clients.clear();
  EXPECT_EQ(complete.load(), 4);
  // The server learns of closed sockets with a delay, so the count is polled. It includes the
  // client that left mid-reply.
  EXPECT_TRUE(waitFor([&] { return server.openConnections() == 0; }));
}

}  // namespace
}  // namespace zephyn::test
