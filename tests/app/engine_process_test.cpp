// The executable as users meet it: start, single instance, forwarding, bind fallback, signals.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/json.h"
#include "net/http_client.h"
#include "support/engine_process.h"

namespace zephyn {
namespace {

using namespace std::chrono_literals;

struct Reply {
  int status = 0;
  std::string body;
};

// Gives nullopt only when no response arrives. A body that breaks off is returned as far as it
// came, so callers judge by the status and the content.
std::optional<Reply> httpGet(const std::string& url) {
  auto client = NewOptimizedHTTPClient();
  HttpRequest req;
  req.url = url;
  req.totalTimeout = 5s;
  auto res = client->send(req, std::stop_token());
  if (!res) return std::nullopt;
  Reply reply{(*res)->status, ""};
  char buf[65536];
  for (;;) {
    BodyRead r = (*res)->read(buf);
    // Bytes are kept before the end is tested, so data that arrives together with the end mark is
    // not lost.
    reply.body.append(buf, r.bytes);
    if (r.endOfStream || r.error) break;
  }
  return reply;
}

// Returns -1 for no answer or an undecodable body, which cannot pass for the counts of 0 and 1 the
// tests expect.
std::int64_t interceptCount(int port) {
  auto reply = httpGet("http://127.0.0.1:" + std::to_string(port) + "/api/state");
  if (!reply) return -1;
  auto json = decodeFirstValue(reply->body);
  return json ? (*json)["browserInterceptCount"].get<std::int64_t>() : -1;
}

// The test framework builds a new fixture for each test, so each has its own home folder and port.
class EngineProcessTest : public ::testing::Test {
 protected:
  test::EngineSandbox sandbox;
  int port = test::freeLoopbackPort();
  std::vector<std::string> args() { return {"--headless", "--port", std::to_string(port)}; }
};

TEST_F(EngineProcessTest, StartsPrintsItsAddressAndEndsCleanlyOnTerminate) {
  test::EngineProcess engine(sandbox.home(), args());
  // Read before the first request, because the line is the sign that the engine is up and tells
  // where it listens.
  auto line = engine.readStartupLine();
  ASSERT_TRUE(line) << engine.standardError();
  EXPECT_EQ(*line, "Zephyn Engine running at http://127.0.0.1:" + std::to_string(port) + "\n");
  auto state = httpGet("http://127.0.0.1:" + std::to_string(port) + "/api/state");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
  engine.signal(SIGTERM);
  EXPECT_EQ(engine.waitForExit(), 0);
  // Pausing everything on the way out saved the state file, privately.
  struct stat st {};
  ASSERT_EQ(::stat(sandbox.stateFile().c_str(), &st), 0);
  // The mask drops the file type bits; 0600 leaves reading and writing to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Zero shows that the signal was handled: by default it would kill the process, which then has no
// exit status of its own.
TEST_F(EngineProcessTest, InterruptAlsoEndsWithZero) {
  test::EngineProcess engine(sandbox.home(), args());
  ASSERT_TRUE(engine.readStartupLine());
  engine.signal(SIGINT);
  EXPECT_EQ(engine.waitForExit(), 0);
}

// The count on the first engine is the evidence: it goes from 0 to 1 when a launch brings an
// address.
TEST_F(EngineProcessTest, ASecondLaunchForwardsItsAddressAndEnds) {
  test::EngineProcess first(sandbox.home(), args());
  ASSERT_TRUE(first.readStartupLine());
  EXPECT_EQ(interceptCount(port), 0);

  test::EngineProcess second(sandbox.home(),
                             {"--port", std::to_string(port),
                              "zephyn://download?url=https%3A%2F%2Fexample.com%2Fa.zip"});
  // Waiting for the exit comes first, so that the count is read after the forwarding is over.
  EXPECT_EQ(second.waitForExit(), 0);
  EXPECT_EQ(interceptCount(port), 1);
  // The first engine showed its add-download window for the decoded address.
  EXPECT_TRUE(test::waitFor([&] {
    return sandbox.toolCalls().find("url=https%3A%2F%2Fexample.com%2Fa.zip") != std::string::npos;
  }));

  // A launch with nothing to hand over also ends with 0, but the count stays at 1.
  test::EngineProcess quiet(sandbox.home(), {"--headless", "--port", std::to_string(port)});
  EXPECT_EQ(quiet.waitForExit(), 0);
  EXPECT_EQ(interceptCount(port), 1);
}

TEST_F(EngineProcessTest, APortHeldByAnotherProgramFallsBackToAFreeOne) {
  // Something that accepts connections but never answers.
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections into the backlog without any accept call, so a client
  // connects and then waits for a reply that never comes.
  ASSERT_EQ(::listen(blocker, 16), 0);

  test::EngineProcess engine(sandbox.home(), args());
  // The blocker must stay open until this line is read, or the engine could find the port free and
  // bind it.
  auto line = engine.readStartupLine();
  ::close(blocker);
  ASSERT_TRUE(line) << engine.standardError();
  const std::string prefix = "Zephyn Engine running at http://127.0.0.1:";
  ASSERT_EQ(line->rfind(prefix, 0), 0u) << *line;
  // The number ends at the line break: a line ending in ":40123" and a break gives 40123.
  int bound = std::stoi(line->substr(prefix.size()));
  EXPECT_NE(bound, port);
  auto state = httpGet("http://127.0.0.1:" + std::to_string(bound) + "/api/state");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
}

// The help text goes to standard error although its status is 0; an unknown option ends with 2.
TEST_F(EngineProcessTest, HelpAndBadOptions) {
  test::EngineProcess help(sandbox.home(), {"-h"});
  EXPECT_EQ(help.waitForExit(), 0);
  EXPECT_NE(help.standardError().find("-port int"), std::string::npos);
  test::EngineProcess bad(sandbox.home(), {"--bogus"});
  EXPECT_EQ(bad.waitForExit(), 2);
  EXPECT_NE(bad.standardError().find("flag provided but not defined: -bogus"), std::string::npos);
}

}  // namespace
}  // namespace zephyn
