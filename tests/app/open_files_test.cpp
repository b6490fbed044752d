// The executable under many local clients: its open-file limit, and idle connections that
// must not lock its API out (the single-instance check of a second launch depends on it).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/single_instance.h"
#include "net/http_client.h"
#include "support/engine_process.h"

namespace zephyn {
namespace {

using namespace std::chrono_literals;

// The soft and hard open-file limits of a running process, from /proc.
std::optional<std::pair<std::string, std::string>> openFileLimits(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string_view("Max open files").size()));
    std::pair<std::string, std::string> values;
    fields >> values.first >> values.second;
    return values;
  }
  return std::nullopt;
}

// Lowers this process's soft limit for as long as it lives; children inherit it.
class LoweredSoftLimit {
 public:
  explicit LoweredSoftLimit(rlim_t soft) {
    ok_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0 && saved_.rlim_max > soft;
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ok_ = ok_ && ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~LoweredSoftLimit() {
    if (ok_) (void)::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool ok() const { return ok_; }
  rlim_t hard() const { return saved_.rlim_max; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// Connections that are opened and then left silent.
class IdleClients {
 public:
  IdleClients(int port, int count) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (fd < 0) break;
      fds_.push_back(fd);
      // Refused or still in the backlog, each one is an idle client all the same.
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
  }
  ~IdleClients() {
    for (int fd : fds_) ::close(fd);
  }
  std::size_t size() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
};

class OpenFilesTest : public ::testing::Test {
 protected:
  test::EngineSandbox sandbox;
  int port = test::freeLoopbackPort();
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::vector<std::string> args() const { return {"--headless", "--port", std::to_string(port)}; }
};

TEST_F(OpenFilesTest, RaisesTheSoftLimitToTheHardOne) {
  std::optional<test::EngineProcess> engine;
  rlim_t hard = 0;
  {
    LoweredSoftLimit lowered(256);
    if (!lowered.ok()) GTEST_SKIP() << "the hard limit leaves nothing to raise";
    hard = lowered.hard();
    engine.emplace(sandbox.home(), args());
  }
  ASSERT_TRUE(engine->readStartupLine()) << engine->standardError();
  auto limits = openFileLimits(engine->pid());
  if (!limits) GTEST_SKIP() << "no /proc limits here";
  const std::string expected = hard == RLIM_INFINITY ? "unlimited" : std::to_string(hard);
  EXPECT_EQ(limits->first, expected);
  EXPECT_EQ(limits->second, expected);
}

TEST_F(OpenFilesTest, IdleConnectionsAtALowLimitDoNotLockTheApiOut) {
  test::EngineProcess engine(sandbox.home(), args());
  const rlimit low{512, 512};
  if (::prlimit(engine.pid(), RLIMIT_NOFILE, &low, nullptr) != 0) {
    GTEST_SKIP() << "cannot set another process's limits here";
  }
  ASSERT_TRUE(engine.readStartupLine()) << engine.standardError();
  auto limits = openFileLimits(engine.pid());
  ASSERT_TRUE(limits.has_value());
  ASSERT_EQ(limits->first, "512");

  IdleClients idle(port, 1100);
  ASSERT_EQ(idle.size(), 1100u);
  auto client = NewOptimizedHTTPClient();
  HttpRequest state;
  state.url = base() + "/api/state";
  // The first request queues behind the 1,100 connections in the accept backlog, which a busy
  // machine takes a while to work through; without the cap it never gets an answer at all.
  state.totalTimeout = 15s;
  auto first = client->send(state, {});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ((*first)->status, 200);
  // Once they are all in, the API answers at once.
  state.totalTimeout = 1s;
  auto reply = client->send(state, {});
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ((*reply)->status, 200);
  // A second launch would find this engine rather than start another beside it.
  EXPECT_TRUE(isEngineRunning(*client, base()));
  EXPECT_FALSE(engine.waitForExit(0ms).has_value());
}

}  // namespace
}  // namespace zephyn
