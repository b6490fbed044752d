// The API of the built executable: the same access rules, the stream and the quit endpoint
// ending the process.
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "support/engine_process.h"
#include "support/http_test_client.h"
#include "support/sandbox.h"
#include "support/test_http_server.h"

namespace zephyn::test {
namespace {

// Starts the real executable for each test, in a home folder of its own.
class EngineApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = freeLoopbackPort();
    engine_.emplace(sandbox_.home(),
                    std::vector<std::string>{"--headless", "--port", std::to_string(port_)});
    // The line is also the signal that the engine is up; requests sent before it might find nobody
    // listening. If it does not come, the engine's error output is shown.
    auto line = engine_->readStartupLine();
    ASSERT_TRUE(line.has_value()) << engine_->standardError();
    ASSERT_EQ(*line, "Zephyn Engine running at http://127.0.0.1:" + std::to_string(port_) + "\n");
  }

  // Declared before the engine so that it is destroyed after it: members go in reverse order, and
  // the process must not outlive its home folder.
  EngineSandbox sandbox_;
  int port_ = 0;
  // Optional, because its arguments need the port, which is known only in SetUp.
  std::optional<EngineProcess> engine_;
};

TEST_F(EngineApiTest, ServesItsOwnClientsAndRefusesForeignPages) {
  EXPECT_EQ(httpRequest(port_, "GET", "/api/state").status, 200);
  EXPECT_EQ(httpRequest(port_, "GET", "/").status, 200);
  EXPECT_EQ(httpRequest(port_, "GET", "/api/state",
                        {{"Host", "rebound.example:" + std::to_string(port_)}})
                .status,
            403);
  // Quitting works with a plain GET, so it needs the same refusal as requests that change tasks.
  // The last check of this test confirms that the process is still running.
  EXPECT_EQ(httpRequest(port_, "GET", "/api/app/quit", {{"Sec-Fetch-Site", "cross-site"}}).status,
            403);
  EXPECT_EQ(httpRequest(port_, "POST", "/api/tasks", {{"Origin", "https://evil.example"}},
                        R"({"url":"http://127.0.0.1:1/a.bin"})")
                .status,
            403);

  HttpTestConnection stream(port_);
  // An Origin header is not refused as such: the engine's own address is accepted.
  ASSERT_TRUE(
      stream.send("GET", "/api/stream", {{"Origin", "http://127.0.0.1:" + std::to_string(port_)}}));
  ASSERT_TRUE(stream.readHead().has_value());
  // Two events show that the stream goes on after its first message.
  for (int i = 0; i < 2; ++i) {
    auto event = stream.readEvent();
    ASSERT_TRUE(event.has_value());
    EXPECT_TRUE(event->starts_with("data: {\"totalSpeedBps\":"));
  }
  // A wait of zero only asks whether the process has already ended.
  EXPECT_FALSE(engine_->waitForExit(std::chrono::milliseconds(0)).has_value());
}

TEST_F(EngineApiTest, NeverFetchesFromItsOwnApi) {
  const std::string port = std::to_string(port_);
  const std::string self = "http://127.0.0.1:" + port;
  TestHttpServer site;
  // The engine's address shows up only after the redirect is followed, so the check has to cover
  // the target of a redirect and not just the address given.
  site.redirect("/to-quit", self + "/api/app/quit");
  site.redirect("/to-state", "http://localhost:" + port + "/api/state", 307);
  auto body = [](const std::string& url) { return encodeCompact(Json{{"url", url}}); };

  for (const std::string& url :
       {self + "/api/app/quit", "http://2130706433:" + port + "/api/app/quit", site.url("/to-quit"),
        site.url("/to-state")}) {
    SCOPED_TRACE(url);
    HttpReply probe = httpRequest(port_, "POST", "/api/probe", {}, body(url));
    EXPECT_EQ(probe.status, 502);
    const std::string error = (*decodeFirstValue(probe.body))["error"];
    EXPECT_EQ(error, "Zephyn 엔진 자신의 주소는 받을 수 없습니다.");
  }

  // A download of such an address fails instead of saving the engine's state as a file.
  HttpReply created =
      httpRequest(port_, "POST", "/api/tasks", {},
                  encodeCompact(Json{{"url", site.url("/to-state")}, {"fileName", "state.json"}}));
  // Creating the task succeeds, since its own address belongs to another server. The refusal comes
  // when the download reaches the redirect, so it shows in the task's status.
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = (*decodeFirstValue(created.body))["id"];
  Json task;
  // Each round stores the latest entry in task, and the checks below read the one that ended the
  // wait.
  EXPECT_TRUE(waitFor([&] {
    HttpReply item = httpRequest(port_, "GET", "/api/tasks/item?id=" + id);
    task = *decodeFirstValue(item.body);
    return task["status"] == "error";
  }));
  EXPECT_NE(task.value("errorMessage", "").find("this engine itself"), std::string::npos)
      << task.dump();
  // A failed task must leave no file at its target path.
  EXPECT_FALSE(pathExists(task.value("targetPath", "")));

  // Its test file is the one thing it may fetch from itself.
  HttpReply testFile = httpRequest(port_, "POST", "/api/probe", {},
                                   body(self + "/api/sandbox-stream/t.bin?sizeMB=1"));
  EXPECT_EQ(testFile.status, 200) << testFile.body;
  // One megabyte is counted as 1024 * 1024 bytes.
  EXPECT_EQ((*decodeFirstValue(testFile.body))["totalSize"], 1048576);

  // The quit endpoint was never reached: the engine still runs well after its 120 ms.
  EXPECT_FALSE(engine_->waitForExit(std::chrono::milliseconds(500)).has_value());
  EXPECT_EQ(httpRequest(port_, "GET", "/api/state").status, 200);
}

TEST_F(EngineApiTest, QuitRepliesThenEndsTheProcessWithTasksPaused) {
  // With autoStart off the task stays as it is, and nothing is fetched from its address.
  HttpReply created =
      httpRequest(port_, "POST", "/api/tasks", {},
                  R"({"url":"http://127.0.0.1:1/q.bin","fileName":"q.bin","autoStart":false})");
  ASSERT_EQ(created.status, 201);
  HttpReply reply = httpRequest(port_, "POST", "/api/app/quit");
  EXPECT_EQ(reply.status, 200);
  // The reply arrives whole although the process ends right after it.
  EXPECT_EQ(reply.body, "{\"ok\":true}\n");
  // The file is read only once the process is gone, so what it holds is final.
  EXPECT_EQ(engine_->waitForExit(), 0);
  const Json stored = *decodeFirstValue(readWholeFile(sandbox_.stateFile()));
  ASSERT_EQ(stored["tasks"].size(), 1u);
  EXPECT_EQ(stored["tasks"][0]["status"], "paused");
}

}  // namespace
}  // namespace zephyn::test
