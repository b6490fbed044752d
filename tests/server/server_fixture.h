#pragma once
// An engine (manager over temporary folders, a desktop that records what it is asked to do)
// with its API server on a system-chosen loopback port, and helpers to talk to it over HTTP.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/desktop.h"
#include "base/json.h"
#include "engine/manager.h"
#include "platform/hardware.h"
#include "server/loopback_server.h"
#include "support/fake_desktop.h"
#include "support/http_test_client.h"
#include "support/sandbox.h"

namespace zephyn::test {

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  int port() const { return server_->boundPort(); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }
  LoopbackServer& loopback() { return static_cast<LoopbackServer&>(*server_); }

  HttpReply get(std::string_view target, ClientHeaders headers = {});
  HttpReply post(std::string_view target, std::string_view body, ClientHeaders headers = {});
  HttpReply request(std::string_view method, std::string_view target, ClientHeaders headers = {},
                    std::string_view body = {});
  // The reply's body as JSON (null when it does not parse).
  static Json json(const HttpReply& reply);
  // Adds a paused task with a file name (no probe) and returns its identifier.
  std::string addPausedTask(const std::string& url, const std::string& fileName);

  // The engine's clock; a test fixture that moves time by hand sets its own before SetUp.
  std::shared_ptr<const Clock> clock_ = systemClock();
  std::chrono::milliseconds backgroundTick_{500};
  DiskSpaceFn diskSpace_ = GetDiskSpace;  // fixed figures keep the state still
  TempDir home_;
  std::optional<ScopedEnv> homeEnv_;
  FakeDesktop desktop_;
  std::unique_ptr<Manager> manager_;
  std::unique_ptr<ApiServer> server_;
  std::atomic<int> exitCalls_{0};
  std::atomic<int> exitStatus_{-1};
};

}  // namespace zephyn::test
