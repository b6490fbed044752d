// The API of the built executable: the same access rules, the stream and the quit endpoint
// ending the process.
#include <gtest/gtest.h>

#include "base/json.h"
#include "support/engine_process.h"
#include "support/http_test_client.h"
#include "support/test_http_server.h"

namespace zephyn::test {
namespace {

class EngineApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = freeLoopbackPort();
    engine_.emplace(sandbox_.home(),
                    std::vector<std::string>{"--headless", "--port", std::to_string(port_)});
    auto line = engine_->readStartupLine();
    ASSERT_TRUE(line.has_value()) << engine_->standardError();
    ASSERT_EQ(*line, "Zephyn Engine running at http://127.0.0.1:" + std::to_string(port_) + "\n");
  }

  EngineSandbox sandbox_;
  int port_ = 0;
  std::optional<EngineProcess> engine_;
};

TEST_F(EngineApiTest, ServesItsOwnClientsAndRefusesForeignPages) {
  EXPECT_EQ(httpRequest(port_, "GET", "/api/state").status, 200);
  EXPECT_EQ(httpRequest(port_, "GET", "/").status, 200);
  EXPECT_EQ(httpRequest(port_, "GET", "/api/state",
                        {{"Host", "rebound.example:" + std::to_string(port_)}})
                .status,
            403);
  EXPECT_EQ(httpRequest(port_, "GET", "/api/app/quit", {{"Sec-Fetch-Site", "cross-site"}}).status,
            403);
  EXPECT_EQ(httpRequest(port_, "POST", "/api/tasks", {{"Origin", "https://evil.example"}},
                        R"({"url":"http://127.0.0.1:1/a.bin"})")
                .status,
            403);

  HttpTestConnection stream(port_);
  ASSERT_TRUE(
      stream.send("GET", "/api/stream", {{"Origin", "http://127.0.0.1:" + std::to_string(port_)}}));
  ASSERT_TRUE(stream.readHead().has_value());
  for (int i = 0; i < 2; ++i) {
    auto event = stream.readEvent();
    ASSERT_TRUE(event.has_value());
    EXPECT_TRUE(event->starts_with("data: {\"totalSpeedBps\":"));
  }
  EXPECT_FALSE(engine_->waitForExit(std::chrono::milliseconds(0)).has_value());
}

TEST_F(EngineApiTest, QuitRepliesThenEndsTheProcessWithTasksPaused) {
  HttpReply created =
      httpRequest(port_, "POST", "/api/tasks", {},
                  R"({"url":"http://127.0.0.1:1/q.bin","fileName":"q.bin","autoStart":false})");
  ASSERT_EQ(created.status, 201);
  HttpReply reply = httpRequest(port_, "POST", "/api/app/quit");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"ok\":true}\n");
  EXPECT_EQ(engine_->waitForExit(), 0);
  const Json stored = *decodeFirstValue(readWholeFile(sandbox_.stateFile()));
  ASSERT_EQ(stored["tasks"].size(), 1u);
  EXPECT_EQ(stored["tasks"][0]["status"], "paused");
}

}  // namespace
}  // namespace zephyn::test
