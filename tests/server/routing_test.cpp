// The server core over real HTTP: cross-origin headers, method rules, unknown paths, path
// cleaning, the embedded files, request limits and concurrency.
#include <future>
#include <thread>

#include "base/embedded.h"
#include "server/server_fixture.h"

namespace zephyn::test {
namespace {

// Checks what the server does at the HTTP level, whichever endpoint is addressed: methods, paths,
// redirects, embedded files, limits and connection handling. Most tests go through the request
// helpers of ServerTest and compare status, headers and body. Those that depend on exact bytes or
// on the life of a connection drive an HttpTestConnection themselves. The cross-origin check is
// shared because successes, redirects and errors must all carry the same three headers, or a page
// from another origin could not read the reply.
void expectCrossOriginHeaders(const HttpReply& reply) {
  EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(reply.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(reply.header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
}

TEST_F(ServerTest, OptionsAnswers204WithCrossOriginHeadersOnAnyPath) {
  // The quit path is listed to show that OPTIONS does not run the handler behind a path; the exit
  // counter is checked after the loop. "*" is the one request target here without a leading slash.
  for (std::string_view path : {"/api/tasks", "/api/app/quit", "/nowhere", "/", "*"}) {
    SCOPED_TRACE(path);
    HttpReply reply = request("OPTIONS", path, {{"Origin", "https://foreign.example"}});
    EXPECT_EQ(reply.status, 204);
    EXPECT_EQ(reply.body, "");
    // HTTP does not allow a Content-Length on a 204 reply, so the header must be absent rather
    // than 0.
    EXPECT_FALSE(reply.header("Content-Length").has_value());
    expectCrossOriginHeaders(reply);
  }
  EXPECT_EQ(exitCalls_, 0);
  EXPECT_TRUE(desktop_.calls().empty());
}

TEST_F(ServerTest, RefusedMethodsAnswer405PlainText) {
  struct Case {
    std::string_view method;
    std::string_view path;
  };
  for (const Case& c :
       {Case{"GET", "/api/tasks"}, Case{"GET", "/api/probe"}, Case{"PUT", "/api/tasks/batch"},
        Case{"GET", "/api/tasks/action"}, Case{"GET", "/api/sniff"}, Case{"HEAD", "/api/settings"},
        Case{"PUT", "/api/settings"}, Case{"GET", "/api/dialog/folder"},
        Case{"GET", "/api/folder/open"}, Case{"GET", "/api/browser/intercept"},
        Case{"GET", "/api/browser/register-protocol"}, Case{"GET", "/api/window/control"}}) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.path));
    HttpReply reply = request(c.method, c.path);
    EXPECT_EQ(reply.status, 405);
    // A reply to HEAD carries no body, so there is no text to compare; the headers must still
    // match.
    if (c.method != "HEAD") {
      EXPECT_EQ(reply.body, "Method not allowed\n");
    }
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
    expectCrossOriginHeaders(reply);
  }
  // The refusal has to come before the handler: GET on /api/dialog/folder, for instance, must not
  // open a chooser.
  EXPECT_TRUE(desktop_.calls().empty());
}

TEST_F(ServerTest, UnknownPathsAnswerPlain404) {
  // Paths match exactly: /api/tasks/ is not /api/tasks. /fonts has embedded files below it, yet it
  // is answered as unknown, with or without the slash.
  for (std::string_view path :
       {"/api/unknown", "/api/tasks/", "/api/stat", "/missing.js", "/fonts/", "/fonts"}) {
    SCOPED_TRACE(path);
    HttpReply reply = get(path);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, "404 page not found\n");
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
    expectCrossOriginHeaders(reply);
  }
}

TEST_F(ServerTest, UncleanPathsRedirectToTheCleanedPathWithTheQuery) {
  struct Case {
    std::string_view target;
    std::string_view location;
  };
  // Escapes are decoded before cleaning, so /a/%2e%2e/app.js becomes /a/../app.js and then
  // /app.js. Leading ".." steps stop at the root. The result is escaped again, which is why
  // "a%20b" keeps its %20 in Location, and the query is carried over unchanged.
  for (const Case& c :
       {Case{"//api/state", "/api/state"}, Case{"/api/./state?x=1&y=2", "/api/state?x=1&y=2"},
        Case{"/api/tasks/../state", "/api/state"}, Case{"/../../api/state", "/api/state"},
        Case{"/api/sandbox-stream//a.bin?sizeMB=1", "/api/sandbox-stream/a.bin?sizeMB=1"},
        Case{"/api/sandbox-stream?sizeMB=2", "/api/sandbox-stream/?sizeMB=2"},
        Case{"/a/%2e%2e/app.js", "/app.js"}, Case{"/x/../a%20b", "/a%20b"}}) {
    SCOPED_TRACE(c.target);
    // Sent as POST to show that the redirect does not depend on the method.
    HttpReply reply = post(c.target, "");
    EXPECT_EQ(reply.status, 301);
    EXPECT_EQ(reply.header("Location"), c.location);
    expectCrossOriginHeaders(reply);
  }
}

TEST_F(ServerTest, MalformedTargetsAnswer400) {
  // The first target has an escape that is not hexadecimal, the second lacks the leading slash.
  for (std::string_view target : {"/api/%zz", "noslash"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(get(target).status, 400);
  }
}

TEST_F(ServerTest, ServesEveryEmbeddedFileWithItsContentType) {
  struct Case {
    std::string_view path;
    std::string_view file;
    std::string_view type;
  };
  for (const Case& c : {Case{"/", "index.html", "text/html; charset=utf-8"},
                        Case{"/app.js", "app.js", "text/javascript; charset=utf-8"},
                        Case{"/api.js", "api.js", "text/javascript; charset=utf-8"},
                        Case{"/styles.css", "styles.css", "text/css; charset=utf-8"},
                        Case{"/favicon.ico", "favicon.ico", "image/x-icon"},
                        Case{"/fonts/inter-latin-400-normal.woff2",
                             "fonts/inter-latin-400-normal.woff2", "font/woff2"}}) {
    SCOPED_TRACE(c.path);
    // The expected bytes come from the embedded table itself, so editing the interface files does
    // not break this test.
    const EmbeddedFile* file = findEmbedded(embedded::uiFiles(), c.file);
    ASSERT_NE(file, nullptr);
    HttpReply reply = get(c.path);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), c.type);
    EXPECT_EQ(reply.body, file->data);
    // These two headers both forbid showing the interface inside a frame of another page.
    EXPECT_EQ(reply.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(reply.header("Content-Security-Policy"), "frame-ancestors 'none'");
    expectCrossOriginHeaders(reply);
  }
}

TEST_F(ServerTest, IndexHtmlRedirectsToTheRoot) {
  HttpReply reply = get("/index.html?url=x");
  EXPECT_EQ(reply.status, 301);
  EXPECT_EQ(reply.header("Location"), "/?url=x");
}

TEST_F(ServerTest, StaticFilesHonourRangesAndEntityTags) {
  const std::string_view css = findEmbedded(embedded::uiFiles(), "styles.css")->data;
  const std::string size = std::to_string(css.size());

  // Both ends of a range are inclusive: 2-9 is 9 - 2 + 1 = 8 bytes, hence substr(2, 8).
  HttpReply part = get("/styles.css", {{"Range", "bytes=2-9"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, css.substr(2, 8));
  EXPECT_EQ(part.header("Content-Range"), "bytes 2-9/" + size);

  // Without a first byte the number counts from the end, so this asks for the last 5 bytes.
  HttpReply tail = get("/styles.css", {{"Range", "bytes=-5"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, css.substr(css.size() - 5));

  // Offsets run from 0 to size - 1, so a range starting at size is the first that cannot be met.
  // The 416 reply still tells the client the real size.
  HttpReply beyond = get("/styles.css", {{"Range", "bytes=" + size + "-"}});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.header("Content-Range"), "bytes */" + size);

  HttpReply whole = get("/styles.css");
  const std::string tag = whole.header("ETag").value_or("");
  ASSERT_FALSE(tag.empty());
  HttpReply unchanged = get("/styles.css", {{"If-None-Match", tag}});
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_EQ(unchanged.body, "");
  // The tag in If-Range does not match the current one, so the range is ignored and the whole file
  // is sent; a client must not join parts of two different versions.
  HttpReply staleRange = get("/styles.css", {{"Range", "bytes=0-3"}, {"If-Range", "\"old\""}});
  EXPECT_EQ(staleRange.status, 200);
  EXPECT_EQ(staleRange.body, css);

  HttpReply head = request("HEAD", "/styles.css");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), size);
  EXPECT_EQ(head.body, "");
}

TEST_F(ServerTest, JsonRepliesEscapeMarkupAndEndWithALineFeed) {
  HttpReply created = post(
      "/api/tasks",
      R"({"url":"http://127.0.0.1:9/c.bin","expectedHash":"a<b>&c","fileName":"x<y>.bin","autoStart":false})");
  ASSERT_EQ(created.status, 201);
  EXPECT_EQ(created.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_TRUE(created.body.ends_with("}\n"));
  EXPECT_EQ(created.body.find('<'), std::string::npos);
  EXPECT_NE(created.body.find("a\\u003cb\\u003e\\u0026c"), std::string::npos);
}

TEST_F(ServerTest, OneConnectionCarriesSeveralRequests) {
  HttpTestConnection connection(port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(connection.send("GET", "/api/browser/ping"));
    auto reply = connection.readReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
  }
  // Two requests sent at once are answered in order.
  ASSERT_TRUE(connection.sendRaw(
      "GET /api/tasks/item HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
      "\r\n\r\nGET /api/tasks HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) + "\r\n\r\n"));
  // The two requests are chosen to fail differently, so the statuses reveal the order: the item
  // request without an id gives 400, GET on /api/tasks gives 405.
  EXPECT_EQ(connection.readReply()->status, 400);
  EXPECT_EQ(connection.readReply()->status, 405);
}

TEST_F(ServerTest, OversizedRequestsAreRefusedWithoutBeingRead) {
  {
    // The header announces 1 GiB but only one byte of the body follows, so the 413 can only come
    // from the announced length. The connection must then close, since the unread body could not
    // be told apart from a next request.
    HttpTestConnection connection(port());
    ASSERT_TRUE(
        connection.sendRaw("POST /api/tasks HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
                           "\r\nContent-Length: 1073741824\r\n\r\n{"));
    auto reply = connection.readReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 413);
    EXPECT_TRUE(connection.waitForClose());
  }
  {
    HttpTestConnection connection(port());
    // One header field of 200 * 1024 = 204800 bytes exceeds the limit on the request head. The
    // result of sending is ignored because the server may answer and close before taking it all.
    std::string huge = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
                       "\r\nX-Filler: " + std::string(200 * 1024, 'a') + "\r\n\r\n";
    (void)connection.sendRaw(huge);
    auto reply = connection.readReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 431);
  }
  EXPECT_EQ(json(get("/api/state"))["tasks"].size(), 0u);
}

TEST_F(ServerTest, ExpectContinueGetsTheInterimReply) {
  HttpTestConnection connection(port());
  const std::string body =
      R"({"url":"http://127.0.0.1:9/f.bin","fileName":"f.bin","autoStart":false})";
  ASSERT_TRUE(connection.sendRaw("POST /api/tasks HTTP/1.1\r\nHost: 127.0.0.1:" +
                                 std::to_string(port()) + "\r\nExpect: 100-continue\r\n" +
                                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
  // The interim reply is exactly 25 bytes: 21 for the status line and 4 for the two line ends.
  // Reading just these leaves the final reply for readReply, and the body is held back until they
  // arrive.
  EXPECT_EQ(connection.readBytes(25), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(connection.sendRaw(body));
  auto reply = connection.readReply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 201);
}

TEST_F(ServerTest, ABlockedHandlerHoldsUpOnlyItsOwnRequest) {
  // A chooser that stays open: the fake blocks until released.
  struct BlockingDesktop : FakeDesktop {
    std::promise<void> release;
    // A shared future can be waited on more than once, so every call of the chooser is released by
    // the same promise.
    std::shared_future<void> released = release.get_future().share();
    Result<std::string> PickFolderDialog(const std::string&) override {
      released.wait();
      return std::string("/picked");
    }
  };
  server_.reset();
  BlockingDesktop blocking;
  auto bound = ApiServer::bindLoopback(0);
  ASSERT_TRUE(bound.has_value());
  server_ = std::move(*bound);
  server_->serve(*manager_, blocking, ServerOptions{});

  auto chooser = std::async(std::launch::async, [&] { return post("/api/dialog/folder", ""); });
  // Makes sure the chooser's connection is open before the other requests are sent.
  EXPECT_TRUE(waitFor([&] { return loopback().openConnections() == 1; }));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(get("/api/state").status, 200);
  // A wait of zero only asks for the state: timeout means the chooser's reply is still outstanding
  // after five others were answered.
  EXPECT_EQ(chooser.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Must come before chooser.get(), which would otherwise wait forever.
  blocking.release.set_value();
  EXPECT_EQ(json(chooser.get())["path"], "/picked");
  // The server holds on to `blocking`, a local of this test, so it is shut down before that object
  // goes out of scope.
  server_.reset();
}

}  // namespace
}  // namespace zephyn::test
