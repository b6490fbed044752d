// One engine per configuration folder: the lock file decides, the answer on the port is only
// the fast way to find the engine that holds it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/single_instance.h"
#include "base/files.h"
#include "base/json.h"
#include "support/engine_process.h"
#include "support/http_test_client.h"
#include "support/sandbox.h"
#include "support/test_http_server.h"

namespace zephyn {
namespace {

using namespace std::chrono_literals;

// Even a second attempt from the same process is refused while the first object lives. The other
// locks taken here are temporaries, gone at the end of their statement.
TEST(InstanceLock, OneHolderPerFolderUntilItLetsGo) {
  test::TempDir dir;
  const std::string config = dir.file("config");
  // Held in an optional so that the test can destroy it midway.
  std::optional<InstanceLock> first(InstanceLock::acquire(config));
  EXPECT_EQ(first->state(), InstanceLock::State::Held);
  EXPECT_EQ(InstanceLock::acquire(config).state(), InstanceLock::State::HeldElsewhere);
  // Another folder has its own lock.
  EXPECT_EQ(InstanceLock::acquire(dir.file("other")).state(), InstanceLock::State::Held);
  struct stat st {};
  ASSERT_EQ(::stat(first->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(first->path(), config + "/zephyn.lock");
  // Destroying the object is what frees the lock; the same folder can then be taken at once.
  first.reset();
  EXPECT_EQ(InstanceLock::acquire(config).state(), InstanceLock::State::Held);
}

// A folder named like the lock file keeps it from being opened as a file. That state is kept apart
// from HeldElsewhere, because here no other engine holds anything.
TEST(InstanceLock, AFolderInTheFilesPlaceMakesItUnavailable) {
  test::TempDir dir;
  ASSERT_TRUE(makeFolders(dir.file("config/zephyn.lock")));
  InstanceLock lock = InstanceLock::acquire(dir.file("config"));
  EXPECT_EQ(lock.state(), InstanceLock::State::Unavailable);
  EXPECT_NE(lock.error().message().find("zephyn.lock"), std::string::npos);
}

TEST(InstanceLock, TheHolderRecordsOnlyALoopbackAddress) {
  test::TempDir dir;
  const std::string config = dir.file("config");
  InstanceLock lock = InstanceLock::acquire(config);
  lock.recordAddress("http://127.0.0.1:40001");
  EXPECT_EQ(recordedEngineAddress(config), "http://127.0.0.1:40001");
  lock.recordAddress("http://127.0.0.1:5");  // shorter: the old text does not linger
  EXPECT_EQ(recordedEngineAddress(config), "http://127.0.0.1:5");

  const char* refused[] = {"", "http://evil.example:80", "http://127.0.0.1:80@evil.example",
                           "http://127.0.0.1:80/api/app/quit", "https://127.0.0.1:80"};
  for (const char* text : refused) {
    // The lock is still held here; it keeps out other holders, not writes to the file.
    test::writeWholeFile(config + "/zephyn.lock", text);
    EXPECT_EQ(recordedEngineAddress(config), "") << text;
  }
}

TEST(FindLockHolder, AsksTheRecordedAddressThenGivesUp) {
  test::TempDir dir;
  const std::string config = dir.file("config");
  test::TestHttpServer engine;
  engine.route("/api/state",
               [](const test::RecordedRequest&) { return test::Reply::of(200, "{}"); });
  InstanceLock lock = InstanceLock::acquire(config);
  const std::string unused = "http://127.0.0.1:" + std::to_string(test::freeLoopbackPort());
  const std::string recorded = "http://127.0.0.1:" + std::to_string(engine.port());
  auto client = NewOptimizedHTTPClient();
  const HolderWait shortWait{200ms, 20ms, systemClock()};

  EXPECT_EQ(findLockHolder(*client, config, unused, shortWait), std::nullopt);
  lock.recordAddress(recorded);
  EXPECT_EQ(findLockHolder(*client, config, unused, shortWait), recorded);
  // Nothing recorded: the configured address is asked.
  test::writeWholeFile(config + "/zephyn.lock", "");
  EXPECT_EQ(findLockHolder(*client, config, recorded, shortWait), recorded);
}

// Any status but 200 gives -1, as does a body that does not decode.
std::int64_t interceptCount(int port) {
  auto reply = test::httpRequest(port, "GET", "/api/state");
  auto json = decodeFirstValue(reply.body);
  return reply.status == 200 && json ? (*json)["browserInterceptCount"].get<std::int64_t>() : -1;
}

// A completed connection is enough; nothing is sent. The tests use it to show that a launch left
// no server behind on its port.
bool somethingListensOn(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return connected;
}

const char* kHandedOver = "zephyn://download?url=https%3A%2F%2Fexample.com%2Fa.zip";

// The ports differ, so asking its own port tells the second launch nothing; the shared home
// folder, and the lock in it, leads to the first engine. The count is therefore read on the first
// one's port.
TEST(SingleInstanceProcess, ASecondEngineOnTheSameFolderWithAnotherPortHandsOver) {
  test::EngineSandbox sandbox;
  const int port = test::freeLoopbackPort();
  test::EngineProcess first(sandbox.home(), {"--headless", "--port", std::to_string(port)});
  ASSERT_TRUE(first.readStartupLine()) << first.standardError();

  const int otherPort = test::freeLoopbackPort();
  test::EngineProcess second(sandbox.home(), {"--port", std::to_string(otherPort), kHandedOver});
  EXPECT_EQ(second.waitForExit(), 0) << second.standardError();
  EXPECT_EQ(interceptCount(port), 1);
  EXPECT_FALSE(somethingListensOn(otherPort));

  // With no address to pass on, the launch still ends with 0 instead of serving on the other port.
  test::EngineProcess quiet(sandbox.home(), {"--headless", "--port", std::to_string(otherPort)});
  EXPECT_EQ(quiet.waitForExit(), 0);
  EXPECT_FALSE(somethingListensOn(otherPort));
}

// The blocker stays open through both launches, so the second one also meets a silent port and
// needs the address the first engine recorded in the lock file.
TEST(SingleInstanceProcess, AnEngineOnAFallbackPortIsFoundByTheNextLaunch) {
  // Something on the configured port that accepts connections but never answers.
  const int port = test::freeLoopbackPort();
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(blocker, 16), 0);

  test::EngineSandbox sandbox;
  test::EngineProcess first(sandbox.home(), {"--headless", "--port", std::to_string(port)});
  auto line = first.readStartupLine();
  ASSERT_TRUE(line) << first.standardError();
  const std::string prefix = "Zephyn Engine running at http://127.0.0.1:";
  ASSERT_EQ(line->rfind(prefix, 0), 0u);
  // The port really in use comes from the startup line; the count below has to be asked there, not
  // on the configured port.
  const int bound = std::stoi(line->substr(prefix.size()));

  test::EngineProcess second(sandbox.home(), {"--port", std::to_string(port), kHandedOver});
  EXPECT_EQ(second.waitForExit(), 0) << second.standardError();
  EXPECT_EQ(interceptCount(bound), 1);
  ::close(blocker);
}

// The test itself plays the holder: it locks the file but records no address and serves nothing.
TEST(SingleInstanceProcess, AHolderThatDoesNotAnswerStopsTheLaunch) {
  test::EngineSandbox sandbox;
  // Opening with O_CREAT makes the file but not its folder.
  ASSERT_TRUE(makeFolders(sandbox.configFolder()));
  const std::string lockPath = sandbox.configFolder() + "/zephyn.lock";
  // O_CLOEXEC keeps the descriptor out of the engine started below. An flock lock belongs to the
  // open file, so an inherited copy would share it.
  int held = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  // LOCK_NB makes a lock that is already taken fail the test instead of hanging it.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  const int port = test::freeLoopbackPort();
  test::EngineProcess engine(sandbox.home(), {"--headless", "--port", std::to_string(port)});
  // The lock is released only after this wait; closing the file sooner would let the engine take
  // it and start.
  std::optional<int> status = engine.waitForExit();
  ::close(held);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  EXPECT_NE(engine.standardError().find("does not answer; not starting a second engine"),
            std::string::npos)
      << engine.standardError();
  // No state file and no listener: the launch gave up before it began to work as an engine.
  EXPECT_FALSE(pathExists(sandbox.stateFile()));
  EXPECT_FALSE(somethingListensOn(port));
}

}  // namespace
}  // namespace zephyn
