/*
 * Gives each test a running engine with its HTTP server and takes both down again. SetUp points
 * HOME at a temporary folder, builds the manager over folders inside it, binds the server to a
 * loopback port and then starts serving with that manager. The request helpers go through HTTP to
 * the bound port, while addPausedTask calls the manager directly. Manager and server are handed
 * the same FakeDesktop; a mutex guards its strings and call list, and its flags and counter are
 * atomic, so a test can read it while other threads call it.
 */
#include "server/server_fixture.h"

#include "base/files.h"
#include "platform/hardware.h"

namespace zephyn::test {

std::vector<std::string> FakeDesktop::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> FakeDesktop::callsTo(std::string_view prefix) const {
  std::vector<std::string> matching;
  // calls() returns a copy taken under the lock, so moving strings out of it leaves the recorded
  // list intact.
  for (std::string& call : calls()) {
    if (call.starts_with(prefix)) matching.push_back(std::move(call));
  }
  return matching;
}

void FakeDesktop::setPickedFolder(std::string folder) {
  std::lock_guard lock(mu_);
  pickedFolder_ = std::move(folder);
}

void FakeDesktop::setClipboard(std::string text) {
  std::lock_guard lock(mu_);
  clipboard_ = std::move(text);
}

std::string FakeDesktop::ReadClipboardText() {
  ++clipboardReads_;
  std::lock_guard lock(mu_);
  return clipboard_;
}

void FakeDesktop::record(std::string call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
}

void FakeDesktop::OpenFileDefault(const std::string& path) {
  record("open " + path);
}
void FakeDesktop::ShowInExplorer(const std::string& path) {
  record("reveal " + path);
}

Result<std::string> FakeDesktop::PickFolderDialog(const std::string& initialDir) {
  // record() takes and releases mu_ itself, so it has to run before the lock below; std::mutex is
  // not recursive.
  record("pick " + initialDir);
  std::lock_guard lock(mu_);
  return pickedFolder_;
}

Status FakeDesktop::SetStartupAutoRun(bool enabled) {
  record(enabled ? "autorun on" : "autorun off");
  return {};
}

Status FakeDesktop::RegisterBrowserProtocol() {
  record("register");
  // The call is already recorded here, so a test sees the attempt even when it is told to fail.
  if (failRegistration_) return failure("lsregister failed");
  return {};
}

Status FakeDesktop::LaunchDesktopAppWindow(const std::string& url) {
  record("app-window " + url);
  if (failWindows_) return failure("no browser");
  return {};
}

void FakeDesktop::ShowOrRestoreMainWindow(const std::string& url) {
  record("main-window " + url);
}

Status FakeDesktop::ShowAddDownloadDialog(int port, const std::string& address,
                                          const std::string& referer, const std::string& cookie,
                                          const std::string& userAgent,
                                          const std::string& fileName) {
  // Empty fields keep their bars: port 4242 with only the address u gives "window 4242 u||||".
  record("window " + std::to_string(port) + " " + address + "|" + referer + "|" + cookie + "|" +
         userAgent + "|" + fileName);
  if (failWindows_) return failure("no browser");
  return {};
}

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
