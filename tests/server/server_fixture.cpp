#include "server/server_fixture.h"

#include "base/files.h"
#include "platform/hardware.h"

namespace zephyn::test {

void ServerTest::SetUp() {
  homeEnv_.emplace("HOME", home_.path());
  ManagerOptions options;
  options.desktop = &desktop_;
  options.configDir = home_.file("config");
  options.downloadsDir = home_.file("downloads");
  // The profile describes the machine running the test, so expected figures must be computed from
  // manager_->hardware().
  options.hardware = profileFromFacts(detectHardwareFacts());
  options.clock = clock_;
  options.backgroundTick = backgroundTick_;
  options.diskSpace = diskSpace_;
  manager_ = Manager::NewManager(std::move(options));
  // Port 0 lets the system pick a free port, so fixtures running side by side do not collide.
  auto server = ApiServer::bindLoopback(0);
  ASSERT_TRUE(server.has_value()) << server.error().message();
  server_ = std::move(*server);
  ServerOptions serverOptions;
  // Records the exit instead of ending the test process. The status is stored before the count
  // rises, so a test that waits for the count reads the right status.
  serverOptions.exitProcess = [this](int status) {
    exitStatus_ = status;
    ++exitCalls_;
  };
  serverOptions.probeTimeLimit = std::chrono::milliseconds(1500);
  server_->serve(*manager_, desktop_, std::move(serverOptions));
}

void ServerTest::TearDown() {
  // The server goes first because it was handed the manager, and HOME is restored only after the
  // manager is gone. Resetting an empty pointer does nothing, so this also works after a failed
  // SetUp.
  server_.reset();
  manager_.reset();
  homeEnv_.reset();
}

HttpReply ServerTest::request(std::string_view method, std::string_view target,
                              ClientHeaders headers, std::string_view body) {
  return httpRequest(port(), method, target, std::move(headers), body);
}

HttpReply ServerTest::get(std::string_view target, ClientHeaders headers) {
  return request("GET", target, std::move(headers));
}

HttpReply ServerTest::post(std::string_view target, std::string_view body, ClientHeaders headers) {
  return request("POST", target, std::move(headers), body);
}

Json ServerTest::json(const HttpReply& reply) {
  auto value = decodeFirstValue(reply.body);
  return value ? *value : Json();
}

std::string ServerTest::addPausedTask(const std::string& url, const std::string& fileName) {
  CreateTaskRequest create;
  create.url = url;
  create.fileName = fileName;
  create.autoStart = false;
  return manager_->AddTask(std::move(create))->id;
}

}  // namespace zephyn::test
