// Probing an address and scanning a page through the API, against a local file server.
#include "base/files.h"
#include "server/server_fixture.h"
#include "support/test_http_server.h"

namespace zephyn::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Drives the probe, sniff and task endpoints over real HTTP while a second local server plays the
// remote site. Tests register routes on `files`, post its addresses to the API, then check the
// reply, the requests the file server recorded or the state held by manager_. Routes that hold
// their headers back for 30 seconds keep an outgoing request pending, so that time limits,
// departing clients and pausing can be observed. The two helpers use ASSERT macros, which return
// only from the helper, so a test runs on after a failure inside them.
class RemoteServerTest : public ServerTest {
 protected:
  // Serves the API again with another probe limit.
  void restartServer(milliseconds probeLimit) {
    // The old server goes first, so that two servers do not share manager_ and desktop_. Binding
    // to port 0 lets the system pick a free port.
    server_.reset();
    auto bound = ApiServer::bindLoopback(0);
    ASSERT_TRUE(bound.has_value());
    server_ = std::move(*bound);
    ServerOptions options;
    options.probeTimeLimit = probeLimit;
    server_->serve(*manager_, desktop_, std::move(options));
  }

  // A client that sends `body` to `path` and leaves before the reply.
  void postAndLeave(std::string_view path, std::string_view body) {
    HttpTestConnection client(port());
    ASSERT_TRUE(client.send("POST", path, {}, body));
    // Waits until the API has opened its own connection to the file server. Without this the
    // client could leave before the outgoing request exists, and a later wait for zero connections
    // would prove nothing.
    ASSERT_TRUE(waitFor([&] { return files.openConnections() > 0; }));
  }

  // The fixture is built anew for each test, so routes and recorded requests do not carry over.
  TestHttpServer files;
};

TEST_F(RemoteServerTest, ProbeReportsWhatTheAddressLeadsTo) {
  files.serveFile("/media/clip.mp4", patternContent(300000)).contentType("video/mp4");
  // The blanks around the address are part of the JSON string; finalUrl below must come back
  // without them.
  HttpReply reply = post("/api/probe", R"({"url":"  )" + files.url("/media/clip.mp4") +
                                           R"(  ","headers":{"Referer":"http://page.example/"}})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json result = json(reply);
  EXPECT_EQ(result["fileName"], "clip.mp4");
  EXPECT_EQ(result["totalSize"], 300000);
  EXPECT_EQ(result["acceptRanges"], true);
  EXPECT_EQ(result["finalUrl"], files.url("/media/clip.mp4"));
  // If keys were sorted by name, acceptRanges would come first, so this check relies on a Json
  // type that keeps the order of the text.
  EXPECT_EQ(result.begin().key(), "finalUrl");  // the record's own field order
  auto sent = files.requestsFor("/media/clip.mp4");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front().header("Referer"), "http://page.example/");
}

TEST_F(RemoteServerTest, ProbeFailuresReadAsSentences) {
  files.serveFile("/slow.bin", "x").delayHeaders(seconds(30));
  files.route("/gone.bin", [](const RecordedRequest&) { return Reply::of(404, "no"); });
  files.route("/secret.bin", [](const RecordedRequest&) { return Reply::of(403, "no"); });
  files.route("/broken.bin", [](const RecordedRequest&) { return Reply::of(503, "no"); });
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  const std::string invalid = "유효한 URL을 입력해주세요.";
  auto probeOf = [](const std::string& url) { return R"({"url":")" + url + R"("})"; };
  // Rows with 400 are faults in the request itself and share one message. Rows with 502 are
  // well-formed requests whose remote side fails, and each has its own sentence. The row for port
  // 1 counts on nothing listening there.
  const Case cases[] = {
      {"", 400, invalid},
      {"{", 400, invalid},
      {R"({"url":"  "})", 400, invalid},
      {R"({"url":"http://x/","headers":["a"]})", 400, invalid},
      {probeOf("not a url"), 400, invalid},
      {probeOf("files.example/a.zip"), 400, invalid},
      {probeOf("ftp://files.example/a.zip"), 400, invalid},
      {probeOf("javascript:alert(1)"), 400, invalid},
      {probeOf("http://127.0.0.1:1/a.bin"), 502, "서버에 연결할 수 없습니다."},
      // Longer than the limit (1.5 s in these tests): the probe is cut off.
      {probeOf(files.url("/slow.bin")), 502, "서버가 제한 시간 안에 응답하지 않았습니다."},
      {probeOf(files.url("/gone.bin")), 502, "서버에 파일이 없습니다 (HTTP 404 Not Found)."},
      {probeOf(files.url("/secret.bin")), 502,
       "서버가 접근을 허용하지 않습니다 (HTTP 403 Forbidden)."},
      {probeOf(files.url("/broken.bin")), 502,
       "서버에 오류가 발생했습니다 (HTTP 503 Service Unavailable)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    HttpReply reply = post("/api/probe", c.body);
    EXPECT_EQ(reply.status, c.status);
    // Compares the whole object, so an additional field in the error reply would fail too.
    EXPECT_EQ(json(reply), Json({{"error", c.error}}));
  }
  EXPECT_TRUE(manager_->GlobalSnapshot().tasks.empty());
}

TEST_F(RemoteServerTest, ARedirectWithoutLocationFailsTheProbeAndTheDownload) {
  files.route("/moved.bin", [](const RecordedRequest&) { return Reply::of(302, "gone"); });
  const std::string url = files.url("/moved.bin");
  const std::string expected = "redirect 302 Found without a Location";

  HttpReply probe = post("/api/probe", R"({"url":")" + url + R"("})");
  EXPECT_EQ(probe.status, 502);
  // The same fault is worded twice: the probe answers with a sentence for the user, while the task
  // below keeps the English text in errorMessage.
  EXPECT_EQ(json(probe), Json({{"error", "서버가 따라갈 수 없는 리디렉션으로 응답했습니다."}}));

  HttpReply created = post("/api/tasks", R"({"url":")" + url + R"(","fileName":"moved.bin"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = json(created)["id"];
  // Waits for either final state, so a download that wrongly completes fails on the status check
  // below instead of running into the timeout.
  ASSERT_TRUE(waitFor([&] {
    const TaskStatus s = manager_->GetTask(id)->status;
    return s == TaskStatus::Error || s == TaskStatus::Completed;
  }));
  const TaskSnapshot task = *manager_->GetTask(id);
  EXPECT_EQ(task.status, TaskStatus::Error);
  EXPECT_NE(task.errorMessage.find(expected), std::string::npos) << task.errorMessage;
  EXPECT_FALSE(pathExists(task.targetPath));
}

TEST_F(RemoteServerTest, ProbeEndsWhenItsClientLeaves) {
  // The limit of 60 s is longer than the remote delay of 30 s, and both are longer than the 5 s
  // wait below. Only the client's departure can therefore end the probe in time.
  restartServer(seconds(60));
  files.serveFile("/slow.bin", "x").delayHeaders(seconds(30));
  postAndLeave("/api/probe", R"({"url":")" + files.url("/slow.bin") + R"("})");
  // The request's thread ends only once the outgoing request has given up, long before the
  // remote server would answer.
  EXPECT_TRUE(waitFor([&] { return loopback().openConnections() == 0; }, seconds(5)));
}

TEST_F(RemoteServerTest, SniffListsTheFileLinksOfAPage) {
  // The three links cover the cases: a relative one that resolves against /page to
  // /files/report.pdf, a web page that must be left out, and an absolute one on another port.
  files.route("/page", [](const RecordedRequest&) {
    return test::Reply::of(200,
                           "<html><body><a href=\"files/report.pdf\">Report</a>"
                           "<a href=\"/about.html\">About</a>"
                           "<a href=\"http://127.0.0.1:1/setup.zip\">Setup</a></body></html>")
        .header("Content-Type", "text/html");
  });
  files.route("/plain", [](const RecordedRequest&) {
    return test::Reply::of(200, "<html><a href=\"/x.html\">x</a></html>")
        .header("Content-Type", "text/html");
  });

  HttpReply found = post("/api/sniff", R"({"url":" )" + files.url("/page") + R"( "})");
  ASSERT_EQ(found.status, 200) << found.body;
  const Json links = json(found)["links"];
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0]["url"], files.url("/files/report.pdf"));
  EXPECT_EQ(links[0].begin().key(), "url");
  EXPECT_EQ(links[1]["url"], "http://127.0.0.1:1/setup.zip");

  HttpReply none = post("/api/sniff", R"({"url":")" + files.url("/plain") + R"("})");
  EXPECT_EQ(none.status, 200);
  // With no file links the field is null, not an empty array, so readers of the reply must accept
  // both forms.
  EXPECT_EQ(none.body, "{\"links\":null}\n");
}

TEST_F(RemoteServerTest, SniffFailures) {
  struct Case {
    std::string body;
    int status;
  };
  for (const Case& c : {Case{"", 400}, Case{R"({"url":""})", 400}, Case{R"({"url":1})", 400},
                        Case{R"({"url":"http://127.0.0.1:1/"})", 502}}) {
    SCOPED_TRACE(c.body);
    HttpReply reply = post("/api/sniff", c.body);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(json(reply), Json({{"error", "스캔할 웹페이지 URL을 입력해주세요."}}));
    } else {
      // Only the presence of a message is checked for the unreachable page, not its wording.
      EXPECT_FALSE(json(reply)["error"].get<std::string>().empty());
    }
  }
}

TEST_F(RemoteServerTest, SniffEndsWhenItsClientLeaves) {
  files.serveFile("/slow.html", "<a href=\"a.zip\">a</a>").delayHeaders(seconds(30));
  postAndLeave("/api/sniff", R"({"url":")" + files.url("/slow.html") + R"("})");
  // The request's thread ends only once the outgoing request has given up, long before the
  // remote server would answer.
  EXPECT_TRUE(waitFor([&] { return loopback().openConnections() == 0; }, seconds(5)));
}

TEST_F(RemoteServerTest, PauseActionStopsARunningTask) {
  // The delayed headers keep the task from finishing, so the pause meets a download that is still
  // under way.
  files.serveFile("/slow.bin", patternContent(4096)).delayHeaders(seconds(30));
  CreateTaskRequest create;
  create.url = files.url("/slow.bin");
  create.fileName = "slow.bin";
  const std::string id = manager_->AddTask(std::move(create))->id;
  EXPECT_EQ(post("/api/tasks/action", R"({"action":"pause","id":")" + id + "\"}").status, 200);
  // Polls because the 200 reply is not taken as proof that the task has already reached Paused.
  EXPECT_TRUE(waitFor([&] { return manager_->GetTask(id)->status == TaskStatus::Paused; }));
}

}  // namespace
}  // namespace zephyn::test
