// Probing an address and scanning a page through the API, against a local file server.
#include "base/files.h"
#include "server/server_fixture.h"
#include "support/test_http_server.h"

namespace zephyn::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class RemoteServerTest : public ServerTest {
 protected:
  // Serves the API again with another probe limit.
  void restartServer(milliseconds probeLimit) {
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
    ASSERT_TRUE(waitFor([&] { return files.openConnections() > 0; }));
  }

  TestHttpServer files;
};

TEST_F(RemoteServerTest, ProbeReportsWhatTheAddressLeadsTo) {
  files.serveFile("/media/clip.mp4", patternContent(300000)).contentType("video/mp4");
  HttpReply reply = post("/api/probe", R"({"url":"  )" + files.url("/media/clip.mp4") +
                                           R"(  ","headers":{"Referer":"http://page.example/"}})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json result = json(reply);
  EXPECT_EQ(result["fileName"], "clip.mp4");
  EXPECT_EQ(result["totalSize"], 300000);
  EXPECT_EQ(result["acceptRanges"], true);
  EXPECT_EQ(result["finalUrl"], files.url("/media/clip.mp4"));
  EXPECT_EQ(result.begin().key(), "finalUrl");  // the record's own field order
  auto sent = files.requestsFor("/media/clip.mp4");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front().header("Referer"), "http://page.example/");
}

TEST_F(RemoteServerTest, ProbeFailures) {
  files.serveFile("/slow.bin", "x").delayHeaders(seconds(30));
  struct Case {
    std::string body;
    int status;
  };
  for (const Case& c : {Case{"", 400}, Case{"{", 400}, Case{R"({"url":"  "})", 400},
                        Case{R"({"url":"http://x/","headers":["a"]})", 400},
                        Case{R"({"url":"http://127.0.0.1:1/a.bin"})", 502},
                        // Longer than the limit (1.5 s in these tests): the probe is cut off.
                        Case{R"({"url":")" + files.url("/slow.bin") + R"("})", 502}}) {
    SCOPED_TRACE(c.body);
    HttpReply reply = post("/api/probe", c.body);
    EXPECT_EQ(reply.status, c.status);
    const Json body = json(reply);
    ASSERT_TRUE(body.contains("error"));
    if (c.status == 400) {
      EXPECT_EQ(body["error"], "유효한 URL을 입력해주세요.");
    } else {
      EXPECT_FALSE(body["error"].get<std::string>().empty());
      // Running out of time is reported as such, not as a cancellation.
      EXPECT_EQ(body["error"].get<std::string>().find("context canceled"), std::string::npos);
    }
  }
}

TEST_F(RemoteServerTest, ARedirectWithoutLocationFailsTheProbeAndTheDownload) {
  files.route("/moved.bin", [](const RecordedRequest&) { return Reply::of(302, "gone"); });
  const std::string url = files.url("/moved.bin");
  const std::string expected = "redirect 302 Found without a Location";

  HttpReply probe = post("/api/probe", R"({"url":")" + url + R"("})");
  EXPECT_EQ(probe.status, 502);
  EXPECT_NE(json(probe)["error"].get<std::string>().find(expected), std::string::npos)
      << probe.body;

  HttpReply created = post("/api/tasks", R"({"url":")" + url + R"(","fileName":"moved.bin"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = json(created)["id"];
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
  restartServer(seconds(60));
  files.serveFile("/slow.bin", "x").delayHeaders(seconds(30));
  postAndLeave("/api/probe", R"({"url":")" + files.url("/slow.bin") + R"("})");
  // The request's thread ends only once the outgoing request has given up, long before the
  // remote server would answer.
  EXPECT_TRUE(waitFor([&] { return loopback().openConnections() == 0; }, seconds(5)));
}

TEST_F(RemoteServerTest, SniffListsTheFileLinksOfAPage) {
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
  files.serveFile("/slow.bin", patternContent(4096)).delayHeaders(seconds(30));
  CreateTaskRequest create;
  create.url = files.url("/slow.bin");
  create.fileName = "slow.bin";
  const std::string id = manager_->AddTask(std::move(create)).id;
  EXPECT_EQ(post("/api/tasks/action", R"({"action":"pause","id":")" + id + "\"}").status, 200);
  EXPECT_TRUE(waitFor([&] { return manager_->GetTask(id)->status == TaskStatus::Paused; }));
}

}  // namespace
}  // namespace zephyn::test
