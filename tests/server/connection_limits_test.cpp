// How the server holds up under clients that connect and do nothing, send their request a
// byte at a time, or stop reading what they asked for.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server/server_fixture.h"
#include "support/test_http_server.h"

namespace zephyn::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class ConnectionLimitsTest : public ServerTest {
 protected:
  // Serves the API again with other limits.
  void restartServer(ServerOptions options) {
    // The old server goes first, while the manager stays, so tasks added earlier are still there.
    server_.reset();
    auto bound = ApiServer::bindLoopback(0);
    // A failed ASSERT leaves only this function, not the test that called it.
    ASSERT_TRUE(bound.has_value());
    server_ = std::move(*bound);
    server_->serve(*manager_, desktop_, std::move(options));
  }

  // The other limits keep their defaults.
  static ServerOptions withMaxConnections(int count) {
    ServerOptions options;
    options.maxConnections = count;
    return options;
  }

  // The bytes of a whole request for sendRaw. HTTP/1.1 without "Connection: close" leaves the
  // connection open after the reply.
  std::string stateRequest() const {
    return "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) + "\r\n\r\n";
  }
};

// A client whose receive buffer is small and never read, so that the server's writes stall.
class NonReadingClient {
 public:
  explicit NonReadingClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Set before connecting, because TCP settles its window scaling during the handshake. With
    // little room here the server's writes stall sooner.
    const int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A constructor cannot return a failure, so it is kept and makes request() return false.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~NonReadingClient() { ::close(fd_); }
  // The destructor closes the descriptor, so a copy would close it a second time.
  NonReadingClient(const NonReadingClient&) = delete;
  NonReadingClient& operator=(const NonReadingClient&) = delete;

  // The port is needed again for the Host header. Returns true only when the whole head was handed
  // to the socket; MSG_NOSIGNAL turns a closed peer into an error instead of a signal that ends
  // the test process.
  bool request(int port, std::string_view target) {
    const std::string head = "GET " + std::string(target) +
                             " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    return connected_ &&
           ::send(fd_, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

TEST_F(ConnectionLimitsTest, IdleClientsMakeRoomForNewRequests) {
  restartServer(withMaxConnections(2));
  HttpTestConnection oldest(port());
  // The server must have counted the first client before the second connects, or it would not be
  // certain which one has waited longest.
  ASSERT_TRUE(waitFor([&] { return loopback().openConnections() == 1; }));
  HttpTestConnection younger(port());
  ASSERT_TRUE(waitFor([&] { return loopback().openConnections() == 2; }));

  // This is a third connection under a limit of two, so one idle client has to go.
  EXPECT_EQ(get("/api/state").status, 200);
  // The client that waited longest was closed for it; the other one is still served.
  EXPECT_TRUE(oldest.waitForClose());
  ASSERT_TRUE(younger.sendRaw(stateRequest()));
  auto reply = younger.readReply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
}

TEST_F(ConnectionLimitsTest, StreamsLeaveRoomForShortRequests) {
  restartServer(withMaxConnections(4));
  std::vector<std::unique_ptr<HttpTestConnection>> streams;
  for (int i = 0; i < 3; ++i) {
    auto& stream = streams.emplace_back(std::make_unique<HttpTestConnection>(port()));
    ASSERT_TRUE(stream->send("GET", "/api/stream"));
    // Reading the head shows that the server has taken this connection as a stream before the next
    // one is opened.
    auto head = stream->readHead();
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->status, 200);
  }
  // The test file counts as a stream too. Three of the four places are held by streams, and the
  // last is kept for short requests such as the one below.
  HttpReply oneTooMany = get("/api/sandbox-stream/f.bin");
  EXPECT_EQ(oneTooMany.status, 503);
  EXPECT_EQ(oneTooMany.body, "503 Service Unavailable: too many connections\n");
  // Waits until the refused connection is gone, so that the next request meets three streams and
  // one free place.
  ASSERT_TRUE(waitFor([&] { return loopback().openConnections() == 3; }));
  EXPECT_EQ(get("/api/state").status, 200);

  // A stream that ends frees its share.
  streams.pop_back();
  // The server notices the closed client only after a moment; a new stream opened before that
  // could still be refused.
  ASSERT_TRUE(waitFor([&] { return loopback().openConnections() == 2; }));
  HttpTestConnection stream(port());
  ASSERT_TRUE(stream.send("GET", "/api/stream"));
  auto head = stream.readHead();
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
}

TEST_F(ConnectionLimitsTest, BusyConnectionsTurnNewcomersAwayWithoutWaiting) {
  restartServer(withMaxConnections(2));
  TestHttpServer slow;
  // The delay keeps both probes unfinished during the test, so their connections are busy and
  // cannot be closed to make room like idle ones.
  slow.serveFile("/slow.bin", "x").delayHeaders(seconds(30));
  const std::string probe = R"({"url":")" + slow.url("/slow.bin") + R"("})";
  std::vector<std::unique_ptr<HttpTestConnection>> busy;
  for (int i = 0; i < 2; ++i) {
    auto& client = busy.emplace_back(std::make_unique<HttpTestConnection>(port()));
    ASSERT_TRUE(client->send("POST", "/api/probe", {}, probe));
  }
  // Counted at the slow server, not at the API: two connections there prove that both probes are
  // being worked on.
  ASSERT_TRUE(waitFor([&] { return slow.openConnections() == 2; }));

  // The newcomer sends nothing and still gets its reply, so the refusal does not depend on reading
  // a request.
  HttpTestConnection newcomer(port());
  auto refused = newcomer.readReply();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "503 Service Unavailable: too many connections\n");
  EXPECT_EQ(refused->header("Retry-After"), "1");
  // Without this header a browser would hide the refusal from a page of another origin.
  EXPECT_EQ(refused->header("Access-Control-Allow-Origin"), "*");
  EXPECT_TRUE(newcomer.waitForClose());

  // A client that leaves frees its place.
  busy.pop_back();
  ASSERT_TRUE(waitFor([&] { return loopback().openConnections() == 1; }));
  EXPECT_EQ(get("/api/state").status, 200);
}

TEST_F(ConnectionLimitsTest, AHeadMustArriveWithinTheLimitHoweverSlowly) {
  ServerOptions options;
  options.headerTimeLimit = milliseconds(300);
  restartServer(std::move(options));

  // A byte now and then does not extend the limit.
  HttpTestConnection trickling(port());
  // The blank line that ends a head is never sent, so the bytes below only make it longer.
  ASSERT_TRUE(trickling.sendRaw("GET /api/state HTTP/1.1\r\n"));
  bool closed = false;
  // Up to 50 rounds of about 100 ms give some five seconds, far more than the limit of 300 ms. A
  // limit that restarted with each byte would never run out here.
  for (int i = 0; i < 50 && !closed; ++i) {
    (void)trickling.sendRaw("X");
    closed = trickling.waitForClose(milliseconds(100));
  }
  EXPECT_TRUE(closed);

  // Nor does a kept-alive connection stay open idle.
  HttpTestConnection kept(port());
  // This head is complete and answered. The connection then waits for a second request that never
  // comes.
  ASSERT_TRUE(kept.sendRaw(stateRequest()));
  auto reply = kept.readReply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(kept.waitForClose(seconds(5)));
}

TEST_F(ConnectionLimitsTest, StreamClientsThatStopReadingAreDropped) {
  ServerOptions options;
  // The limit for a write that makes no progress, short enough for the test to see it pass.
  options.stallTimeLimit = milliseconds(300);
  restartServer(std::move(options));
  // Large state messages fill the socket buffers in a few ticks.
  const std::string longName(8000, 'n');
  for (int i = 0; i < 200; ++i) addPausedTask("http://files.example/" + longName, "f.bin");

  // One target sends a message per tick, the other a single body of 64 MB; both must stall on a
  // client that does not read.
  for (std::string target : {"/api/stream", "/api/sandbox-stream/f.bin?sizeMB=64"}) {
    SCOPED_TRACE(target);
    NonReadingClient client(port());
    ASSERT_TRUE(client.request(port(), target));
    // The connection must be seen open first, or the wait for zero below could succeed before the
    // server had accepted it.
    ASSERT_TRUE(waitFor([&] { return loopback().openConnections() == 1; }));
    EXPECT_TRUE(waitFor([&] { return loopback().openConnections() == 0; }, seconds(10)));
    EXPECT_EQ(loopback().streamClients(), 0);
  }
  // The server goes on serving.
  EXPECT_EQ(get("/api/state").status, 200);
}

}  // namespace
}  // namespace zephyn::test
