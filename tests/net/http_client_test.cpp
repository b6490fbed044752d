/*
 * Runs the HTTP client against servers inside the test process and checks both sides: what the
 * client returns, and which requests and connections the servers recorded. A test sets up its
 * routes, sends a request directly or through the helpers, and then looks at the reply and the
 * server's log. A reply is handed over once its headers are in and the body is pulled by later
 * reads, so tests can hold it open, drop it unread or cancel it halfway. The tests towards the end
 * cover refusing the engine's own address and choosing a proxy; those that change environment
 * variables do so before they build the client.
 */
#include "net/http_client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "net/proxy_env.h"
#include "net/redirect_policy.h"
#include "support/sandbox.h"
#include "support/test_http_server.h"

namespace zephyn {
namespace {

using namespace std::chrono_literals;
using test::RawConnection;
using test::RecordedRequest;
using test::Reply;
using test::TestHttpServer;

// What came of one exchange. `body` and `error` can both be filled: when a transfer breaks off,
// `body` holds what arrived before. `response` is null if the request itself failed.
struct Fetched {
  std::unique_ptr<HttpResponse> response;
  std::string body;
  std::optional<Error> error;  // of the body
};

// Adds no header of its own, and sets the given ones in order, so a test can predict the exact
// request head. Tests that need HEAD or POST change the method afterwards.
HttpRequest get(std::string url, std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpRequest r;
  r.url = std::move(url);
  for (auto& [k, v] : headers) r.headers.set(k, v);
  return r;
}

// For requests that should succeed. A failure is recorded and null returned, so callers that use
// the reply check it first; tests that expect an error call `send` themselves. The error text is
// evaluated only when the expectation fails, so `error()` is not called on a good result.
std::unique_ptr<HttpResponse> sendOk(HttpClient& client, const HttpRequest& request,
                                     std::stop_token stop = {}) {
  auto response = client.send(request, stop);
  EXPECT_TRUE(response.has_value()) << response.error().message();
  return response ? std::move(*response) : nullptr;
}

// Takes the reply over, reads it to its end or first error, and hands it back in the result so
// that headers and final address can still be checked. The reply must not be null. A small
// `bufferSize` forces many reads.
Fetched readAll(std::unique_ptr<HttpResponse> response, std::size_t bufferSize = 128 * 1024) {
  Fetched out;
  std::vector<char> buffer(bufferSize);
  for (;;) {
    BodyRead r = response->read(buffer);
    // Bytes are appended before the error and end flags are looked at, because one read may carry
    // data together with either of them.
    out.body.append(buffer.data(), r.bytes);
    if (r.error) {
      out.error = r.error;
      break;
    }
    if (r.endOfStream) break;
  }
  out.response = std::move(response);
  return out;
}

Fetched fetch(HttpClient& client, const HttpRequest& request) {
  auto response = sendOk(client, request);
  if (!response) return {};
  return readAll(std::move(response));
}

// Each test gets a new server and a new client, so connection counts start from zero and no pooled
// connection carries over. The client is declared last and therefore goes away before the server.
class HttpClientTest : public ::testing::Test {
 protected:
  TestHttpServer server;
  std::shared_ptr<HttpClient> client = NewOptimizedHTTPClient();
};

// Compares the raw request head as a whole, so an extra default header, another order or different
// spacing fails the test. Beyond the caller's headers only `Host` is expected, and
// `Content-Length` when there is a body.
TEST_F(HttpClientTest, SendsExactlyTheCallersHeaders) {
  server.serveFile("/f", "0123456789");
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  struct Case {
    std::string name;
    HttpRequest request;
    std::string head;
  };
  HttpRequest ranged = get(
      server.url("/f?q=1"),
      {{"User-Agent", std::string(kEngineUserAgent)}, {"Accept", "*/*"}, {"Range", "bytes=0-0"}});
  HttpRequest bare = get(server.url("/f"));
  // A header with an empty value must still go out, as "X-Empty:", rather than be dropped.
  HttpRequest head = get(server.url("/f"), {{"User-Agent", "agent"}, {"X-Empty", ""}});
  head.method = "HEAD";
  HttpRequest post = get(server.url("/f"), {{"X-Kind", "form"}});
  post.method = "POST";
  post.body = "a=1";
  const Case cases[] = {
      {"ranged", ranged,
       "GET /f?q=1 HTTP/1.1\r\n" + host + "User-Agent: " + std::string(kEngineUserAgent) +
           "\r\nAccept: */*\r\nRange: bytes=0-0\r\n\r\n"},
      {"no defaults added", bare, "GET /f HTTP/1.1\r\n" + host + "\r\n"},
      {"head with a blank header", head,
       "HEAD /f HTTP/1.1\r\n" + host + "User-Agent: agent\r\nX-Empty:\r\n\r\n"},
      {"post", post, "POST /f HTTP/1.1\r\n" + host + "X-Kind: form\r\nContent-Length: 3\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptying the log first makes sure that `lastRequest()` belongs to this case.
    server.clearRequests();
    fetch(*client, c.request);
    auto seen = server.lastRequest();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->rawHead, c.head);
    EXPECT_EQ(seen->body, c.request.body);
  }
}

TEST_F(HttpClientTest, ReportsTheFinalReply) {
  const std::string data = test::patternContent(1000);
  server.serveFile("/f", data).header("Server", "fixture");
  auto response = sendOk(*client, get(server.url("/f"), {{"Range", "bytes=0-0"}}));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 206);
  EXPECT_EQ(response->statusText, "206 Partial Content");
  EXPECT_EQ(response->finalUrl, server.url("/f"));
  // Range ends are inclusive, so "bytes=0-0" asks for one byte. `contentLength` is the length of
  // this reply, 1, while the full size of 1000 appears only in Content-Range.
  EXPECT_EQ(response->contentLength, 1);
  // Looked up in lower case and found, since header names do not depend on case.
  EXPECT_EQ(response->headers.get("content-range"), "bytes 0-0/1000");
  EXPECT_EQ(response->headers.get("Server"), "fixture");

  struct Case {
    std::string rawReply;
    int status;
    std::string statusText;
    std::optional<std::string> marker;  // a header only the final head carries
  };
  // A bare 404 gets its standard phrase, while the server's own wording, "Fine Indeed", is kept.
  // The 103 head is skipped in favour of the final one. 299 has no standard phrase, so its text is
  // just the number.
  const Case cases[] = {
      {"HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n", 404, "404 Not Found", std::nullopt},
      {"HTTP/1.1 200 Fine Indeed\r\nContent-Length: 0\r\n\r\n", 200, "200 Fine Indeed",
       std::nullopt},
      {"HTTP/1.1 103 Early Hints\r\nX-Interim: 1\r\n\r\n"
       "HTTP/1.1 200 OK\r\nX-Final: 1\r\nContent-Length: 0\r\n\r\n",
       200, "200 OK", "X-Final"},
      {"HTTP/1.1 299\r\nContent-Length: 0\r\n\r\n", 299, "299", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rawReply);
    // The handler holds its own copy of the reply text, as it runs on the server's side, apart
    // from this loop.
    server.rawRoute("/raw", [reply = c.rawReply](const RecordedRequest&, RawConnection& conn) {
      conn.write(reply);
      conn.keepOpen = true;
    });
    auto r = sendOk(*client, get(server.url("/raw")));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->statusText, c.statusText);
    // Headers of an interim reply must not be mixed into those of the final one.
    EXPECT_FALSE(r->headers.has("X-Interim"));
    if (c.marker) {
      EXPECT_TRUE(r->headers.has(*c.marker));
    }
  }
}

TEST_F(HttpClientTest, ReadsBodiesWhole) {
  const std::string data = test::patternContent(6 << 20, 7);
  server.serveFile("/big", data);
  server.serveFile("/chunked", data.substr(0, 300000)).chunked();
  server.route("/gzip", [](const RecordedRequest&) {
    return Reply::of(200, "\x1f\x8b not really gzip").header("Content-Encoding", "gzip");
  });

  auto big = fetch(*client, get(server.url("/big")));
  EXPECT_FALSE(big.error);
  // Comparing inside `EXPECT_TRUE` keeps a mismatch from printing megabytes of data.
  EXPECT_TRUE(big.body == data);
  EXPECT_EQ(big.response->contentLength, static_cast<std::int64_t>(data.size()));

  // Small reader buffers get every byte too, in order.
  auto small = readAll(sendOk(*client, get(server.url("/chunked"))), 1000);
  EXPECT_FALSE(small.error);
  // A chunked reply does not announce its length, which is reported as -1. With a buffer of 1000
  // bytes, its 300000 bytes take at least 300 reads.
  EXPECT_EQ(small.response->contentLength, -1);
  EXPECT_TRUE(small.body == data.substr(0, 300000));

  auto gzip = fetch(*client, get(server.url("/gzip")));
  EXPECT_EQ(gzip.body, "\x1f\x8b not really gzip");  // delivered as sent
  // The client does not offer to accept encodings, which fits with handing the body over
  // undecoded: a download must store the bytes the server sent.
  EXPECT_FALSE(server.lastRequest()->header("Accept-Encoding"));
}

TEST_F(HttpClientTest, AReplyThatPausesDeliversWhatCameBeforeThePause) {
  // The reader lets bytes gather before it wakes; a server that then stops sending, here until
  // the reader has had each piece, must not keep what came from it.
  const std::vector<std::string> pieces = {"0123456789", "abc", std::string(200000, 'r')};
  // Shared with the handler, which the server joins only after this body's locals are gone.
  auto piecesRead = std::make_shared<std::atomic<std::size_t>>(0);
  server.rawRoute("/paused", [pieces, piecesRead](const RecordedRequest&, RawConnection& conn) {
    std::size_t length = 0;
    for (const auto& piece : pieces) length += piece.size();
    conn.write(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", length));
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      // Piece `i` goes out only once the reader has had `i` pieces, so piece 1 waits for the first
      // read to return. The wait ends after about 10 seconds (1000 × 10 ms), so a reader that
      // holds bytes back makes the test fail instead of hang.
      for (int waits = 0; waits < 1000 && piecesRead->load() < i; ++waits) {
        if (!conn.pause(10ms)) return;
      }
      conn.write(pieces[i]);
    }
  });
  auto response = sendOk(*client, get(server.url("/paused")));
  ASSERT_TRUE(response);
  std::vector<char> buffer(128 * 1024);
  // Only the two short pieces are matched read by read. The last one, 200000 bytes, is larger than
  // the 131072-byte buffer and needs several reads, so `readAll` collects it.
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    BodyRead r = response->read(buffer);
    EXPECT_TRUE(std::string_view(buffer.data(), r.bytes) == pieces[i])
        << "piece " << i << ": " << r.bytes << " bytes instead of " << pieces[i].size();
    // Releases the next piece. It is stored only after the read has returned, or the server could
    // send two pieces that arrive as one.
    piecesRead->store(i + 1);
  }
  auto rest = readAll(std::move(response));
  EXPECT_FALSE(rest.error);
  EXPECT_TRUE(rest.body == pieces.back());
}

TEST_F(HttpClientTest, ABufferIsAskedForOnlyOnceBytesHaveCome) {
  // A reader that waits long need not hold a buffer: the read asks for one when bytes come.
  struct Progress {
    std::atomic<bool> reading{false};
    std::atomic<bool> bodySent{false};
  };
  // Shared with the handler, which the server joins only after this body's locals are gone.
  auto progress = std::make_shared<Progress>();
  server.rawRoute("/late", [progress](const RecordedRequest&, RawConnection& conn) {
    conn.write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
    // Holds the body back until the reader is about to read, for 5 seconds at most (1000 × 5 ms).
    for (int waits = 0; waits < 1000 && !progress->reading.load(); ++waits) {
      if (!conn.pause(5ms)) return;
    }
    (void)conn.pause(100ms);  // the read is well into its wait
    // Set before the write. The other way round, the reader could receive the bytes and ask for
    // its buffer while the flag was still false.
    progress->bodySent.store(true);
    conn.write("hello");
  });
  auto response = sendOk(*client, get(server.url("/late")));
  ASSERT_TRUE(response);
  std::vector<char> buffer(128 * 1024);
  int asked = 0;
  bool sentWhenAsked = false;
  // Stands for a caller that supplies its buffer on demand: it counts the requests and notes
  // whether the body had been sent by then.
  auto give = [&] {
    ++asked;
    sentWhenAsked = progress->bodySent.load();
    return std::span<char>(buffer);
  };
  progress->reading.store(true);
  BodyRead first = response->readOnArrival(HttpResponse::BufferSource(give));
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(sentWhenAsked);
  EXPECT_EQ(std::string_view(buffer.data(), first.bytes), "hello");
  // The end of the body needs no buffer.
  BodyRead end =
      first.endOfStream ? first : response->readOnArrival(HttpResponse::BufferSource(give));
  EXPECT_TRUE(end.endOfStream);
  EXPECT_FALSE(end.error);
  EXPECT_EQ(end.bytes, first.endOfStream ? 5u : 0u);
  EXPECT_EQ(asked, 1);
}

TEST_F(HttpClientTest, AnswersHeadWithoutABody) {
  server.serveFile("/f", test::patternContent(4096));
  HttpRequest head = get(server.url("/f"));
  head.method = "HEAD";
  auto response = sendOk(*client, head);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  // The length comes from the header and describes the body a GET would bring. The body itself
  // ends at the first read, with 0 bytes.
  EXPECT_EQ(response->contentLength, 4096);
  char buf[16];
  BodyRead r = response->read(buf);
  EXPECT_EQ(r.bytes, 0u);
  EXPECT_TRUE(r.endOfStream);
}

// The server announces 100000 bytes and closes after 1000. The reader must get those 1000 and then
// an error, since a quiet end would pass for a complete file. The error must not look like a
// cancellation, which nobody asked for.
TEST_F(HttpClientTest, ReportsABodyCutShortAsAnError) {
  server.serveFile("/f", test::patternContent(100000)).dropAfter(1000);
  auto cut = fetch(*client, get(server.url("/f")));
  ASSERT_TRUE(cut.error);
  EXPECT_FALSE(cut.error->isCancellation());
  EXPECT_EQ(cut.body.size(), 1000u);
}

TEST_F(HttpClientTest, FollowsRedirects) {
  server.serveFile("/target", "done").header("X-Final", "1");
  // X-Hop marks the redirect reply itself, so the checks below can tell whether its headers leaked
  // into the final reply.
  server.route("/marked", [&](const RecordedRequest&) {
    return Reply::of(302).header("Location", "/target").header("X-Hop", "1");
  });
  // Ten hops are the most the client follows and eleven are one too many, so the two chains sit on
  // either side of the limit.
  server.redirectChain("/ten", 10, "/target");
  server.redirectChain("/eleven", 11, "/target");
  server.redirect("/ftp", "ftp://127.0.0.1/file");
  server.redirect("/abs", server.url("/target"), 301);

  for (std::string path : {"/marked", "/ten/0", "/abs"}) {
    SCOPED_TRACE(path);
    auto f = fetch(*client, get(server.url(path)));
    ASSERT_TRUE(f.response);
    EXPECT_EQ(f.response->status, 200);
    EXPECT_EQ(f.body, "done");
    EXPECT_EQ(f.response->finalUrl, server.url("/target"));
    EXPECT_TRUE(f.response->headers.has("X-Final"));
    EXPECT_FALSE(f.response->headers.has("X-Hop"));
    EXPECT_FALSE(f.response->headers.has("Location"));
  }
  // Redirect replies were read to their end, so one connection carried them all.
  EXPECT_EQ(server.acceptedConnections(), 1);

  auto eleven = client->send(get(server.url("/eleven/0")), {});
  ASSERT_FALSE(eleven);
  EXPECT_NE(eleven.error().message().find("stopped after 10 redirects"), std::string::npos);
  // Three fetches for the three paths followed above; the chain of eleven must stop before it
  // reaches the target.
  EXPECT_TRUE(server.requestsFor("/target").size() == 3u);

  // The scheme is checked again on each hop, not just for the address the caller gave.
  auto ftp = client->send(get(server.url("/ftp")), {});
  ASSERT_FALSE(ftp);
  EXPECT_NE(ftp.error().message().find("unsupported protocol scheme \"ftp\""), std::string::npos);
}

// A 303 turns a POST into a GET without body or Content-Type, while a 307 repeats method and body.
// "/echo" replies with method, colon and body, so "GET:" means that the body is gone.
TEST_F(HttpClientTest, RedirectsRewriteMethodsAndGuardCredentials) {
  server.route("/echo",
               [](const RecordedRequest& r) { return Reply::of(200, r.method + ":" + r.body); });
  server.redirect("/see-other", "/echo", 303);
  server.redirect("/temporary", "/echo", 307);
  const std::string otherHost = "http://localhost:" + std::to_string(server.port()) + "/echo";
  server.redirect("/elsewhere", otherHost, 302);

  HttpRequest post = get(server.url("/see-other"), {{"Content-Type", "text/plain"}});
  post.method = "POST";
  post.body = "payload";
  EXPECT_EQ(fetch(*client, post).body, "GET:");
  EXPECT_FALSE(server.lastRequest()->header("Content-Type"));

  post.url = server.url("/temporary");
  EXPECT_EQ(fetch(*client, post).body, "POST:payload");

  auto f =
      fetch(*client,
            get(server.url("/elsewhere"),
                {{"Cookie", "session=1"}, {"Authorization", "Basic eA=="}, {"Range", "bytes=0-"}}));
  EXPECT_EQ(f.response->finalUrl, otherHost);
  auto last = server.lastRequest();
  // Cookie and Authorization were meant for the first host and must not follow to another. Range
  // is no credential and has to be kept, or the new host would send the whole file.
  EXPECT_FALSE(last->header("Cookie"));
  EXPECT_FALSE(last->header("Authorization"));
  EXPECT_EQ(last->header("Range"), "bytes=0-");
}

TEST_F(HttpClientTest, ReusesConnectionsAcrossRequests) {
  server.serveFile("/f", test::patternContent(50000));
  for (int i = 0; i < 4; ++i) {
    auto f = fetch(*client, get(server.url("/f")));
    EXPECT_EQ(f.body.size(), 50000u);
  }
  // A reply dropped after its headers (a one-byte probe) leaves the connection usable.
  for (int i = 0; i < 3; ++i) sendOk(*client, get(server.url("/f"), {{"Range", "bytes=0-0"}}));
  EXPECT_EQ(server.acceptedConnections(), 1);
  auto seen = server.requests();
  EXPECT_EQ(seen.front().connection, seen.back().connection);
}

TEST_F(HttpClientTest, ParallelRequestsUseParallelConnections) {
  server.serveFile("/f", test::patternContent(200000));
  constexpr int kParallel = 6;
  for (int round = 0; round < 2; ++round) {
    std::vector<std::unique_ptr<HttpResponse>> open;
    // The replies are held unread, so no connection becomes free and each request needs its own.
    for (int i = 0; i < kParallel; ++i) open.push_back(sendOk(*client, get(server.url("/f"))));
    EXPECT_EQ(server.openConnections(), kParallel);
    // Declared after `open`, so the threads are joined before the replies they refer to are
    // destroyed. The joins also end the round: the next one starts with idle connections.
    std::vector<std::jthread> readers;
    for (auto& r : open) {
      readers.emplace_back([&r] { EXPECT_EQ(readAll(std::move(r)).body.size(), 200000u); });
    }
  }
  // Still six after two rounds: the second round took up the connections of the first instead of
  // dialling again.
  EXPECT_EQ(server.acceptedConnections(), kParallel);
}

TEST_F(HttpClientTest, CancellationEndsWaitsPromptly) {
  // 1 MiB at 2000 bytes a second would take almost nine minutes, and the other route holds its
  // headers for 20 seconds. Ending within 5 seconds is therefore due to the cancellation.
  server.serveFile("/slow-body", test::patternContent(1 << 20)).trickle(2000);
  server.serveFile("/slow-head", "x").delayHeaders(20s);

  std::stop_source stopped;
  // Stopped before the call, so `send` has to fail with a cancellation at its start.
  stopped.request_stop();
  auto early = client->send(get(server.url("/slow-body")), stopped.get_token());
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().isCancellation());

  {
    std::stop_source source;
    auto response = sendOk(*client, get(server.url("/slow-body")), source.get_token());
    ASSERT_TRUE(response);
    std::jthread stopper([&] {
      // Waits until the body is on its way, so the stop meets a reader in the middle of a
      // transfer. The count of exactly one also relies on the request cancelled above never having
      // been answered.
      ASSERT_TRUE(test::waitFor([&] { return server.file("/slow-body").replies() == 1; }));
      source.request_stop();
    });
    auto started = std::chrono::steady_clock::now();
    auto f = readAll(std::move(response));
    ASSERT_TRUE(f.error);
    EXPECT_TRUE(f.error->isCancellation());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
  {
    std::stop_source source;
    std::jthread stopper([&] {
      // Counts requests rather than replies, because here the stop has to arrive while the client
      // is still waiting for headers.
      ASSERT_TRUE(test::waitFor([&] { return server.file("/slow-head").requests() == 1; }));
      source.request_stop();
    });
    auto started = std::chrono::steady_clock::now();
    auto response = client->send(get(server.url("/slow-head")), source.get_token());
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().isCancellation());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
}

TEST_F(HttpClientTest, TimeLimitsAreFailuresNotCancellations) {
  server.serveFile("/slow-head", "x").delayHeaders(20s);
  server.serveFile("/slow-body", test::patternContent(100000)).trickle(1000);

  HttpClientOptions options;
  // 200 ms against headers held for 20 seconds. This limit covers only the wait for the head of
  // the reply.
  options.responseHeaderTimeout = 200ms;
  auto impatient = NewHttpClient(options);
  auto waited = impatient->send(get(server.url("/slow-head")), {});
  ASSERT_FALSE(waited);
  EXPECT_NE(waited.error().message().find("timeout awaiting response headers"), std::string::npos);
  EXPECT_FALSE(waited.error().isCancellation());

  HttpRequest bounded = get(server.url("/slow-body"));
  // At 1000 bytes a second the body would need about 100 seconds, so the limit of 300 ms is sure
  // to strike first.
  bounded.totalTimeout = 300ms;
  // The limit covers the body too; on a slow machine it may already end the wait for headers.
  auto sent = client->send(bounded, {});
  std::optional<Error> error = sent ? readAll(std::move(*sent)).error : sent.error();
  ASSERT_TRUE(error);
  // Callers need to tell a time limit from a stop they asked for, so it has a kind of its own and
  // does not count as a cancellation.
  EXPECT_TRUE(error->is(ErrorKind::DeadlineExceeded));
  EXPECT_FALSE(error->isCancellation());
}

TEST_F(HttpClientTest, RefusesBadRequestsBeforeSending) {
  struct Case {
    std::string name;
    HttpRequest request;
    std::string message;
  };
  const Case cases[] = {
      {"scheme", get("ftp://127.0.0.1/x"), "unsupported protocol scheme \"ftp\""},
      {"unparsable", get("http://[nope/"), "parse"},
      {"header injection", get(server.url("/"), {{"X-A", "1\r\nX-B: 2"}}),
       "invalid header field value for \"X-A\""},
      {"header name", get(server.url("/"), {{"Bad Name", "1"}}), "invalid header field name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client->send(c.request, {});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.message), std::string::npos) << r.error().message();
  }
  // The two header cases are addressed to this server, so an empty log shows that they were
  // refused before anything was sent.
  EXPECT_TRUE(server.requests().empty());

  // Nothing is expected to listen on port 1, so this is a failure to connect. Its message names
  // method and address first, and it is not a cancellation.
  auto refused = client->send(get("http://127.0.0.1:1/"), {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("Get \"http://127.0.0.1:1/\": "));
  EXPECT_FALSE(refused.error().isCancellation());
}

TEST_F(HttpClientTest, RedirectsThatLeadNowhereAreErrors) {
  server.route("/none", [](const RecordedRequest&) { return Reply::of(302, "moved"); });
  server.route("/blank", [](const RecordedRequest&) {
    // A Location of blanks alone is treated like none at all.
    return Reply::of(301, "moved").header("Location", " ");
  });
  // A 300 offers a choice, so it is not followed even though it carries a Location. The final
  // check makes sure that "/elsewhere" was never asked for.
  server.route("/choices", [](const RecordedRequest&) {
    return Reply::of(300).header("Location", "/elsewhere");
  });
  server.route("/unchanged", [](const RecordedRequest&) { return Reply::of(304); });
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {"/none", "redirect 302 Found without a Location"},
      {"/blank", "redirect 301 Moved Permanently without a Location"},
      {"/choices", "redirect 300 Multiple Choices cannot be followed"},
      {"/unchanged", "redirect 304 Not Modified cannot be followed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = client->send(get(server.url(c.path)), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Get \"" + server.url(c.path) + "\": " + c.message);
  }
  EXPECT_TRUE(server.requestsFor("/elsewhere").empty());
}

// A listener standing in for the engine's own API: the client must never send it a request.
class SelfFetchTest : public ::testing::Test {
 protected:
  std::string enginePort() const { return std::to_string(engine.port()); }
  // Only a client that has been told the engine's port can refuse it, so tests of the refusal
  // build theirs from these options.
  HttpClientOptions withEnginePort() const {
    HttpClientOptions options;
    options.enginePort = engine.port();
    return options;
  }

  // `engine` plays the application's own server and `site` an ordinary one whose redirects point
  // at it. Both record requests, so a refusal can be checked from the receiving side as well.
  TestHttpServer engine;
  TestHttpServer site;
};

TEST_F(SelfFetchTest, RefusesEveryAddressOfTheEnginesOwnPort) {
  const std::string p = enginePort();
  engine.serveFile("/api/sandbox-stream/test.bin", "synthetic");
  site.redirect("/to-quit", "http://127.0.0.1:" + p + "/api/app/quit");
  site.redirect("/to-state", "http://localhost:" + p + "/api/state", 307);
  site.redirectChain("/chain", 3, "http://[::ffff:127.0.0.1]:" + p + "/api/state");
  site.redirect("/to-test-file", "http://127.0.0.1:" + p + "/api/sandbox-stream/test.bin");
  site.serveFile("/file", "site");
  auto client = NewHttpClient(withEnginePort());

  // The defaults let a refused address be listed by its URL alone; redirects add the hop at which
  // they must stop.
  struct Case {
    std::string url;
    std::string refusedHop{};  // the redirect that names the engine; empty: the address itself
    bool fetched = false;
  };
  auto engineAt = [&](std::string host, std::string path = "/api/app/quit") {
    return "http://" + host + ":" + p + path;
  };
  const Case cases[] = {
      {engineAt("127.0.0.1")},
      {engineAt("127.45.6.7")},
      {engineAt("localhost")},
      {engineAt("LocalHost.")},
      {engineAt("ui.engine.localhost")},
      {engineAt("[::1]")},
      {engineAt("0.0.0.0")},
      {engineAt("[::]")},
      {engineAt("[::ffff:127.0.0.1]")},
      {engineAt("[::ffff:7f00:1]")},
      // Forms that the resolver reads as 127.0.0.1 or 0.0.0.0.
      {engineAt("2130706433")},
      {engineAt("127.1")},
      {engineAt("0x7f.0.0.1")},
      {engineAt("017700000001")},
      {engineAt("0")},
      {engineAt("127.0.0.1.")},
      {"https://127.0.0.1:" + p + "/api/state"},
      {site.url("/to-quit"), engineAt("127.0.0.1")},
      {site.url("/to-state"), engineAt("localhost", "/api/state")},
      {site.url("/chain/0"), engineAt("[::ffff:127.0.0.1]", "/api/state")},
      // The test file only serves bytes; other loopback ports are other programs.
      {engineAt("127.0.0.1", "/api/sandbox-stream/test.bin"), "", true},
      {site.url("/to-test-file"), "", true},
      {site.url("/file"), "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = client->send(get(c.url), {});
    if (c.fetched) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ((*r)->status, 200);
      continue;
    }
    ASSERT_FALSE(r);
    // The error names the address that was refused. For a redirect that is the hop leading to the
    // engine, not the URL the caller asked for.
    const std::string hop = c.refusedHop.empty() ? c.url : c.refusedHop;
    const std::string reason = "refused: the address leads to this engine itself (port " + p + ")";
    EXPECT_EQ(r.error().message(), "Get \"" + hop + "\": " + reason);
  }
  EXPECT_EQ(engine.requests().size(), 2u);  // the test file, twice
  EXPECT_EQ(engine.requestsFor("/api/sandbox-stream/test.bin").size(), 2u);
}

TEST_F(SelfFetchTest, RefusesAConnectionThatReachesTheEngine) {
  // The address names another host; the proxy it goes through is the engine's port.
  test::ScopedEnv http("HTTP_PROXY", engine.origin());
  // The other proxy variables are cleared so that the machine's own settings cannot change the
  // route. REQUEST_METHOD is among them because it marks a CGI process, where HTTP_PROXY could
  // come from a request header.
  test::ScopedEnv lower("http_proxy", std::nullopt);
  test::ScopedEnv noProxy("NO_PROXY", std::nullopt);
  test::ScopedEnv noProxyLower("no_proxy", std::nullopt);
  test::ScopedEnv cgi("REQUEST_METHOD", std::nullopt);
  auto client = NewHttpClient(withEnginePort());
  auto r = client->send(get("http://downloads.example/api/app/quit"), {});
  ASSERT_FALSE(r);
  // The host in the URL is not local, so the address check has no ground to refuse. What gives it
  // away is the peer the connection would reach, so this message speaks of the connection and
  // gives the numeric address.
  const std::string reason =
      "refused: the connection leads to this engine itself (127.0.0.1:" + enginePort() + ")";
  EXPECT_EQ(r.error().message(), "Get \"http://downloads.example/api/app/quit\": " + reason);
  EXPECT_TRUE(engine.requests().empty());
}

TEST_F(SelfFetchTest, AClientForNoEngineReachesEveryPort) {
  // The launch that asks whether an engine already runs talks to it on purpose.
  engine.serveFile("/api/state", "{}");
  auto client = NewOptimizedHTTPClient();
  auto r = client->send(get(engine.url("/api/state")), {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->status, 200);
}

TEST(SelfAddress, OnlyLoopbackAndUnspecifiedAddressesAreLocal) {
  for (std::string_view host :
       {"127.0.0.1", "127.255.255.254", "0.0.0.0", "0.1.2.3", "[::1]", "::1", "[::]",
        "[::ffff:127.0.0.1]", "[::ffff:0.0.0.0]", "[::127.0.0.1]", "[::1%25lo]", "localhost",
        "LOCALHOST", "localhost.", "a.localhost", "127.1", "2130706433", "0x7f000001"}) {
    EXPECT_TRUE(isLocalHost(host)) << host;
  }
  for (std::string_view host :
       {"128.0.0.1", "10.0.0.1", "192.168.1.5", "[::2]", "[::ffff:10.0.0.1]", "[fe80::1]",
        "[64:ff9b::7f00:1]", "localhost.example", "notlocalhost", "127.0.0.1.example",
        "example.com", "0x7f.example", ""}) {
    EXPECT_FALSE(isLocalHost(host)) << host;
  }
}

TEST(SelfAddress, TheEnginesAddressIsItsPortOnALocalHost) {
  struct Case {
    std::string url;
    int enginePort;
    bool engine;
  };
  // Without a port in the URL the scheme decides: 80 for http, 443 for https. An engine port of 0
  // matches nothing. The path "/api/sandbox-stream" and what lies below it are exempt, but
  // "sandbox-streams" only shares its first letters, and "%2e%2e" is an encoded ".." that climbs
  // to "/api/app/quit".
  const Case cases[] = {
      {"http://127.0.0.1:17890/api/state", 17890, true},
      {"http://127.0.0.1:17891/api/state", 17890, false},
      {"http://127.0.0.1:17890/api/state", 0, false},
      {"http://localhost/", 80, true},
      {"https://localhost/", 443, true},
      {"https://localhost/", 80, false},
      {"http://127.0.0.1:17890/api/sandbox-stream/f.bin?sizeMB=1", 17890, false},
      {"http://127.0.0.1:17890/api/sandbox-stream", 17890, false},
      {"http://127.0.0.1:17890/api/sandbox-streams", 17890, true},
      {"http://127.0.0.1:17890/api/sandbox-stream/%2e%2e/app/quit", 17890, true},
      {"http://example.com:17890/api/state", 17890, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = parseUrl(c.url);
    ASSERT_TRUE(url);
    EXPECT_EQ(isEngineAddress(*url, c.enginePort), c.engine);
  }
}

TEST(HttpClientDial, FallsBackFromIpv4ToAnyFamily) {
  // Held by pointer so that construction can fail inside the `try` and the server still live on
  // after it. A machine without an IPv6 loopback skips the test.
  std::unique_ptr<TestHttpServer> v6;
  try {
    v6 = std::make_unique<TestHttpServer>("::1");
  } catch (const std::exception&) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  v6->serveFile("/f", "six");
  auto client = NewOptimizedHTTPClient();
  auto f = fetch(*client, get(v6->url("/f")));
  EXPECT_EQ(f.body, "six");
}

TEST(HttpClientProxy, UsesTheEnvironmentsProxyExceptForLoopback) {
  // One server plays both parts, proxy and direct target. The request line tells them apart: a
  // proxy is sent the full URL, an origin server just the path.
  TestHttpServer proxy;
  proxy.route("/file",
              [](const RecordedRequest& r) { return Reply::of(200, "via proxy " + r.target); });
  proxy.serveFile("/direct", "direct");
  test::ScopedEnv http("HTTP_PROXY", proxy.origin());
  test::ScopedEnv lower("http_proxy", std::nullopt);
  test::ScopedEnv noProxy("NO_PROXY", std::nullopt);
  test::ScopedEnv noProxyLower("no_proxy", std::nullopt);
  test::ScopedEnv cgi("REQUEST_METHOD", std::nullopt);
  auto client = NewOptimizedHTTPClient();

  auto viaProxy = fetch(*client, get("http://downloads.example/file"));
  EXPECT_EQ(viaProxy.body, "via proxy http://downloads.example/file");
  // NO_PROXY is unset here, so going direct to a loopback address is the client's own rule and not
  // a setting.
  EXPECT_EQ(fetch(*client, get(proxy.url("/direct"))).body, "direct");
  EXPECT_EQ(proxy.lastRequest()->target, "/direct");
}

TEST(ProxyEnvironment, ChoosesPerAddress) {
  ProxyEnvironment env{.httpProxy = "proxy:3128",
                       .httpsProxy = "http://secure:8443",
                       .noProxy = "internal.example, .corp, 10.0.0.0/8, files.example:8080"};
  struct Case {
    std::string url;
    std::string proxy;
  };
  // An empty string means a direct connection. The last three hosts are in no exception list;
  // loopback goes direct regardless.
  const Case cases[] = {
      {"http://a.example/x", "http://proxy:3128"},
      {"https://a.example/x", "http://secure:8443"},
      {"http://internal.example/", ""},
      {"http://deep.internal.example/", ""},
      {"http://notinternal.example/", "http://proxy:3128"},
      {"http://x.corp/", ""},
      {"http://corp/", "http://proxy:3128"},
      {"http://10.1.2.3/", ""},
      {"http://11.1.2.3/", "http://proxy:3128"},
      {"http://files.example:8080/", ""},
      {"http://files.example/", "http://proxy:3128"},
      {"http://localhost:5000/", ""},
      {"http://127.0.0.1/", ""},
      {"http://[::1]:80/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = parseUrl(c.url);
    ASSERT_TRUE(url);
    EXPECT_EQ(env.proxyFor(*url), c.proxy);
  }
  // A lone "*" switches the proxy off for every host, even though one is configured.
  ProxyEnvironment all{.httpProxy = "p:1", .httpsProxy = "", .noProxy = "*"};
  EXPECT_EQ(all.proxyFor(*parseUrl("http://a.example/")), "");
}

}  // namespace
}  // namespace zephyn
