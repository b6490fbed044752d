// Who may drive the engine: requests must name the engine by a loopback host, and pages of
// other sites may only hand downloads over (and fetch the test file or the page itself).
#include "server/server_fixture.h"

namespace zephyn::test {
namespace {

// One request to replay. The target includes the query string, and an empty body stands for none.
struct Call {
  std::string_view method;
  std::string target;
  std::string body;
};

// Every route that acts or tells something about the machine.
std::vector<Call> guardedCalls() {
  // The bodies are well formed, so a refusal comes from the access check and not from a parse
  // error, and a route that let a request through could leave a trace. The last entry is guarded
  // only because of "direct": without it, the same route is open to foreign pages. A new route is
  // not covered until it is listed here.
  return {
      {"GET", "/api/state", ""},
      {"GET", "/api/stream", ""},
      {"GET", "/api/hardware?size=100", ""},
      {"POST", "/api/probe", R"({"url":"http://127.0.0.1:9/a.bin"})"},
      {"POST", "/api/tasks", R"({"url":"http://127.0.0.1:9/a.bin","fileName":"a.bin"})"},
      {"GET", "/api/tasks/item?id=abc", ""},
      {"POST", "/api/tasks/batch", R"({"urls":["http://127.0.0.1:9/a.bin"]})"},
      {"POST", "/api/tasks/action", R"({"action":"open-default-dir"})"},
      {"POST", "/api/sniff", R"({"url":"http://127.0.0.1:9/"})"},
      {"GET", "/api/settings", ""},
      {"POST", "/api/settings", R"({"theme":"white"})"},
      {"POST", "/api/dialog/folder", ""},
      {"POST", "/api/folder/open", R"({"path":"/tmp"})"},
      {"GET", "/api/folder/default", ""},
      {"GET", "/api/app/quit", ""},
      {"GET", "/api/clipboard/dismiss", ""},
      {"POST", "/api/browser/register-protocol", ""},
      {"GET", "/api/browser/open-extension-folder", ""},
      {"GET", "/api/hover/launch", ""},
      {"POST", "/api/window/control", R"({"action":"close"})"},
      {"POST", "/api/browser/intercept", R"({"url":"http://127.0.0.1:9/a.bin","direct":true})"},
  };
}

// A kind of client, told apart only by the headers it sends; the name appears in the trace of a
// failing check.
struct Requester {
  std::string_view name;
  ClientHeaders headers;
};

// Each entry must be enough on its own to mark a request as foreign. The port is needed because an
// origin includes it: a page on port + 1 of the same host is another site, and browsers call such
// a load "same-site", not "same-origin". Browsers send the origin "null" for pages without a
// usable one, such as sandboxed frames.
std::vector<Requester> foreignRequesters(int port) {
  return {
      {"foreign origin", {{"Origin", "https://evil.example"}}},
      {"opaque origin", {{"Origin", "null"}}},
      {"another local port", {{"Origin", "http://127.0.0.1:" + std::to_string(port + 1)}}},
      {"extension scheme alone", {{"Origin", "chrome-extension://"}}},
      {"cross-site load", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}}},
      {"same-site load", {{"Sec-Fetch-Site", "same-site"}}},
      // An <img> or a link in a browser that sends no fetch metadata and no Origin.
      {"foreign referer", {{"Referer", "https://evil.example/page?x=1"}}},
      {"referer of another local port",
       {{"Referer", "http://127.0.0.1:" + std::to_string(port + 1) + "/"}}},
      {"referer naming the port only in its path",
       {{"Referer", "https://evil.example/http://127.0.0.1:" + std::to_string(port)}}},
      {"referer of the own host as a user name",
       {{"Referer", "http://127.0.0.1:" + std::to_string(port) + "@evil.example/"}}},
      {"unreadable referer", {{"Referer", "not an address"}}},
  };
}

std::vector<Requester> ownRequesters(int port) {
  const std::string p = std::to_string(port);
  // A request without any of these headers counts as an own client, since programs other than
  // browsers send none. Extensions are accepted by scheme with differing ids, and "none" is what a
  // browser sends for an address the user typed. The upper-case referer shows that scheme and host
  // are compared without regard to case, and that the slash after the port may be missing.
  return {
      {"no origin", {}},
      {"own page", {{"Origin", "http://127.0.0.1:" + p}, {"Sec-Fetch-Site", "same-origin"}}},
      {"own page by name", {{"Origin", "http://localhost:" + p}}},
      {"chromium extension", {{"Origin", "chrome-extension://abcdefghijklmnop"}}},
      {"gecko extension", {{"Origin", "moz-extension://0f1e2d3c-aaaa-bbbb"}}},
      {"typed address", {{"Sec-Fetch-Site", "none"}}},
      {"own page load", {{"Sec-Fetch-Site", "same-origin"}}},
      {"own page referer", {{"Referer", "http://127.0.0.1:" + p + "/?url=x"}}},
      {"own page referer by name", {{"Referer", "HTTP://LOCALHOST:" + p}}},
      {"extension referer", {{"Referer", "chrome-extension://abcdefghijklmnop/popup.html"}}},
  };
}

TEST_F(ServerTest, OnlyLoopbackHostNamesWithTheBoundPortAreServed) {
  const std::string p = std::to_string(port());
  struct Case {
    std::string host;
    int status;
  };
  for (const Case& c :
       {Case{"127.0.0.1:" + p, 200}, Case{"localhost:" + p, 200}, Case{"LocalHost:" + p, 200},
        Case{"[::1]:" + p, 200}, Case{"127.0.0.1", 403}, Case{"localhost", 403},
        Case{"127.0.0.1:" + std::to_string(port() + 1), 403}, Case{"attacker.example:" + p, 403},
        Case{"127.0.0.2:" + p, 403}, Case{"", 403}}) {
    SCOPED_TRACE(c.host);
    HttpReply reply = get("/api/browser/ping", {{"Host", c.host}});
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(json(reply), Json({{"error", "host not allowed"}}));
      // Refusals carry the header as well, so a page can read the error instead of seeing only a
      // failed request.
      EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*");
    }
  }
  // HTTP/1.0 does not require a Host header, so this request is valid without one; a missing host
  // is refused like an empty one.
  HttpTestConnection noHost(port());
  ASSERT_TRUE(noHost.sendRaw("GET /api/state HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(noHost.readReply()->status, 403);
  // The host is checked for preflight requests too, before they get their usual answer.
  EXPECT_EQ(request("OPTIONS", "/api/state", {{"Host", "attacker.example:" + p}}).status, 403);
}

TEST_F(ServerTest, ForeignPagesCannotActOrReadLocalData) {
  desktop_.setPickedFolder(home_.file("picked"));
  // Pairs each foreign client with each guarded route: 11 times 21, or 231 requests.
  for (const Requester& who : foreignRequesters(port())) {
    for (const Call& call : guardedCalls()) {
      SCOPED_TRACE(std::string(who.name) + ": " + std::string(call.method) + " " + call.target);
      HttpReply reply = request(call.method, call.target, who.headers, call.body);
      EXPECT_EQ(reply.status, 403);
      EXPECT_EQ(json(reply), Json({{"error", "origin not allowed"}}));
      EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*");
    }
  }
  // A 403 alone does not show that nothing ran before it. These checks look for the traces the
  // calls would leave, such as the theme, which one of them tries to turn to "white".
  EXPECT_TRUE(desktop_.calls().empty());
  EXPECT_EQ(exitCalls_, 0);
  auto snapshot = manager_->GlobalSnapshot();
  EXPECT_TRUE(snapshot.tasks.empty());
  EXPECT_EQ(snapshot.browserInterceptCnt, 0);
  EXPECT_EQ(snapshot.settings.theme, "black");
}

TEST_F(ServerTest, ForeignPagesMayHandDownloadsOverAndLoadThePage) {
  for (const Requester& who : foreignRequesters(port())) {
    SCOPED_TRACE(who.name);
    EXPECT_EQ(get("/api/browser/ping", who.headers).status, 200);
    // Without "direct" a hand-over only opens a window in which the user decides, which is why
    // foreign pages may send it.
    HttpReply handOver =
        post("/api/browser/intercept", R"({"url":"http://files.example/a.zip"})", who.headers);
    EXPECT_EQ(handOver.status, 200);
    EXPECT_EQ(json(handOver)["dialogOpened"], true);
    HttpReply bookmarklet =
        get("/api/browser/add?url=http%3A%2F%2Ffiles.example%2Fb.zip", who.headers);
    EXPECT_EQ(bookmarklet.status, 200);
    EXPECT_EQ(bookmarklet.header("Content-Type"), "text/html; charset=utf-8");
    // The requester is const, so the Range header goes onto a copy; it turns the answer into a
    // 206.
    ClientHeaders ranged = who.headers;
    ranged.emplace_back("Range", "bytes=0-3");
    EXPECT_EQ(get("/api/sandbox-stream/t.bin?sizeMB=1", ranged).status, 206);
    EXPECT_EQ(get("/", who.headers).status, 200);
    EXPECT_EQ(get("/app.js", who.headers).status, 200);
  }
  const auto count = static_cast<std::size_t>(foreignRequesters(port()).size());
  // Each requester opens two windows, one by the hand-over and one by the bookmarklet: 2 * 11 =
  // 22. None of them adds a task by itself.
  EXPECT_EQ(desktop_.callsTo("window ").size(), 2 * count);
  EXPECT_TRUE(manager_->GlobalSnapshot().tasks.empty());
}

TEST_F(ServerTest, RequestsOfTheEngineItselfReachOnlyTheTestFile) {
  // They arrive through a proxy or a name that leads to loopback, whatever the route.
  const ClientHeaders engine = {{"User-Agent", std::string(kEngineUserAgent)}};
  // A download address may point back at the engine. Its request has no Origin and would pass as
  // an own client, so fetching /api/app/quit would act. The three routes added here are open even
  // to foreign pages, which shows that this rule is the stricter one.
  std::vector<Call> calls = guardedCalls();
  calls.push_back({"GET", "/", ""});
  calls.push_back({"GET", "/api/browser/ping", ""});
  calls.push_back({"GET", "/api/browser/add?url=http%3A%2F%2F127.0.0.1%3A9%2Fa.bin", ""});
  for (const Call& call : calls) {
    SCOPED_TRACE(std::string(call.method) + " " + call.target);
    HttpReply reply = request(call.method, call.target, engine, call.body);
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(json(reply), Json({{"error", "requests of the engine itself not allowed"}}));
  }
  EXPECT_TRUE(desktop_.calls().empty());
  EXPECT_EQ(exitCalls_, 0);
  EXPECT_TRUE(manager_->GlobalSnapshot().tasks.empty());

  // The one exception, since the engine has to be able to download its own test file.
  HttpReply testFile =
      request("GET", "/api/sandbox-stream/t.bin?sizeMB=1",
              {{"User-Agent", std::string(kEngineUserAgent)}, {"Range", "bytes=0-9"}});
  EXPECT_EQ(testFile.status, 206);
  // Another agent that only resembles it is served.
  EXPECT_EQ(get("/api/state", {{"User-Agent", std::string(kEngineUserAgent) + " Other/1"}}).status,
            200);
}

TEST_F(ServerTest, TheEnginesOwnClientsAreServed) {
  for (const Requester& who : ownRequesters(port())) {
    SCOPED_TRACE(who.name);
    EXPECT_EQ(get("/api/state", who.headers).status, 200);
    EXPECT_EQ(post("/api/tasks/action", R"({"action":"pause-all"})", who.headers).status, 200);
    HttpReply direct =
        post("/api/browser/intercept",
             R"({"url":"http://127.0.0.1:9/d.bin","fileName":"d.bin","direct":true})", who.headers);
    EXPECT_EQ(direct.status, 201);
  }
  // The same address and file name are handed over ten times, and each time makes a task of its
  // own: duplicates are not merged.
  EXPECT_EQ(manager_->GlobalSnapshot().tasks.size(), ownRequesters(port()).size());
}

TEST_F(ServerTest, WithoutAWindowOnlyOwnClientsGetTheDownloadAddedAtOnce) {
  desktop_.failWindows(true);
  const std::string handOver = R"({"url":"http://127.0.0.1:9/w.bin","fileName":"w.bin"})";

  // When no window opens, a foreign page gets the error; falling back to adding the task would
  // skip the user's confirmation.
  HttpReply foreign =
      post("/api/browser/intercept", handOver, {{"Origin", "https://evil.example"}});
  EXPECT_EQ(foreign.status, 500);
  EXPECT_EQ(json(foreign), Json({{"error", "no browser"}, {"ok", false}}));
  // The foreign page's tab becomes the add-download form instead, where the user confirms.
  HttpReply bookmarklet =
      get("/api/browser/add?url=http://127.0.0.1:9/b.bin", {{"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(bookmarklet.status, 303);
  // The address travels inside another query, so its ":" and "/" are escaped as %3A and %2F.
  EXPECT_EQ(bookmarklet.header("Location"), "/?url=http%3A%2F%2F127.0.0.1%3A9%2Fb.bin");
  EXPECT_TRUE(manager_->GlobalSnapshot().tasks.empty());

  // An own client, here an extension, gets the fallback: the task is added without a window.
  EXPECT_EQ(post("/api/browser/intercept", handOver, {{"Origin", "chrome-extension://abc"}}).status,
            201);
  EXPECT_EQ(get("/api/browser/add?url=http://127.0.0.1:9/b.bin").status, 200);
  EXPECT_EQ(manager_->GlobalSnapshot().tasks.size(), 2u);
  // Counts hand-overs, not tasks: the two foreign ones that added nothing plus the two own ones
  // make 4.
  EXPECT_EQ(manager_->GlobalSnapshot().browserInterceptCnt, 4);
}

}  // namespace
}  // namespace zephyn::test
