// Binding the loopback port, and the port the engine writes into its windows.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "server/server.h"

namespace zephyn {
namespace {

TEST(EnginePortTest, ThePortOfTheAddressOrTheDefault) {
  struct Case {
    std::string addr;
    int port;
  };
  // The port is what follows the host, and the colons inside "[::1]" do not count. A port that is
  // missing, empty, not a number, zero or negative gives 17890.
  for (const Case& c :
       {Case{"127.0.0.1:17890", 17890}, Case{"127.0.0.1:43127", 43127}, Case{"[::1]:8080", 8080},
        Case{"127.0.0.1", 17890}, Case{"127.0.0.1:", 17890}, Case{"127.0.0.1:abc", 17890},
        Case{"127.0.0.1:0", 17890}, Case{"127.0.0.1:-5", 17890}, Case{"", 17890}}) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(enginePort(c.addr), c.port);
  }
}

TEST(BindLoopbackTest, FallsBackToASystemChosenPortWhenTheConfiguredOneIsTaken) {
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0, so the system picks a free port; getsockname then reads back which one.
  // This avoids a fixed number that might be in use on the machine.
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t size = sizeof address;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &size);
  const int taken = ntohs(address.sin_port);

  // A taken port is no error: the server binds another one, so callers must ask boundPort() for
  // the real number.
  auto server = ApiServer::bindLoopback(taken);
  ASSERT_TRUE(server.has_value()) << server.error().message();
  EXPECT_NE((*server)->boundPort(), taken);
  EXPECT_GT((*server)->boundPort(), 0);
  EXPECT_EQ((*server)->boundAddress(), "127.0.0.1:" + std::to_string((*server)->boundPort()));
  // The bound address must lead enginePort back to the same port.
  EXPECT_EQ(enginePort((*server)->boundAddress()), (*server)->boundPort());
  ::close(holder);
}

}  // namespace
}  // namespace zephyn
