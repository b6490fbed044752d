// The state file of the built engine: what the API acknowledged is on disk within a second,
// so a kill loses nothing; a clean exit writes at once.
#include <signal.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "support/engine_process.h"
#include "support/http_test_client.h"

namespace zephyn {
namespace {

using namespace std::chrono_literals;

// Members live for one whole test, so a second start() gets the same home folder and the same port
// as the first. That is how a restarted engine finds the state file its predecessor left.
class StateSaveProcessTest : public ::testing::Test {
 protected:
  // Returns only after the startup line has been read, since the helpers below send requests at
  // once. A missing line is an EXPECT with the engine's error output, so the caller still gets the
  // process object.
  std::unique_ptr<test::EngineProcess> start() {
    auto engine = std::make_unique<test::EngineProcess>(
        sandbox.home(), std::vector<std::string>{"--headless", "--port", std::to_string(port)});
    EXPECT_TRUE(engine->readStartupLine()) << engine->standardError();
    return engine;
  }
  // The 201 is the acknowledgement the tests build on: from then on the task has to outlive the
  // process.
  void addPausedTask(const std::string& name) {
    auto reply = test::httpRequest(port, "POST", "/api/tasks", {},
                                   R"({"url":"http://127.0.0.1:1/)" + name + R"(","fileName":")" +
                                       name + R"(","autoStart":false})");
    ASSERT_EQ(reply.status, 201) << reply.body;
  }
  // Posts back the whole settings object it has just read with one field changed, so the other
  // settings keep their values.
  void setMaxConcurrentTasks(int n) {
    auto settings = decodeFirstValue(test::httpRequest(port, "GET", "/api/settings").body);
    ASSERT_TRUE(settings);
    (*settings)["maxConcurrentTasks"] = n;
    ASSERT_EQ(test::httpRequest(port, "POST", "/api/settings", {}, encodeCompact(*settings)).status,
              200);
  }
  // Reads the file itself rather than asking the API, so it also works after the engine has
  // exited. An undecodable file gives an empty list, which fails the comparison in the caller.
  std::vector<std::string> storedNames() {
    std::vector<std::string> names;
    auto root = decodeFirstValue(test::readWholeFile(sandbox.stateFile()));
    if (!root) return names;
    for (const Json& t : (*root)["tasks"]) names.push_back(t["fileName"].get<std::string>());
    return names;
  }
  Json state() {
    auto root = decodeFirstValue(test::httpRequest(port, "GET", "/api/state").body);
    return root ? *root : Json();
  }

  test::EngineSandbox sandbox;
  int port = test::freeLoopbackPort();
};

TEST_F(StateSaveProcessTest, AnAcknowledgedChangeSurvivesAKillOneSecondLater) {
  auto engine = start();
  // Several changes in a row: the later ones wait for the coalescing writer.
  addPausedTask("one.bin");
  addPausedTask("two.bin");
  setMaxConcurrentTasks(13);
  std::this_thread::sleep_for(1s);  // the promise under test: on disk within a second
  // SIGKILL cannot be caught, so nothing can be written on the way out: whatever comes back was
  // already on disk.
  engine->signal(SIGKILL);
  EXPECT_FALSE(engine->waitForExit().has_value());  // died from the signal

  // The new process starts before the old object is replaced, so the wait above must have ended
  // the first one, or both would want the same port.
  engine = start();
  const Json restored = state();
  ASSERT_EQ(restored["tasks"].size(), 2u);
  // Tasks are listed newest first: "two.bin" was added last and comes back at index 0.
  EXPECT_EQ(restored["tasks"][0]["fileName"], "two.bin");
  EXPECT_EQ(restored["tasks"][1]["fileName"], "one.bin");
  EXPECT_EQ(restored["settings"]["maxConcurrentTasks"], 13);
  EXPECT_FALSE(restored.contains("stateError"));
}

TEST_F(StateSaveProcessTest, ACleanExitWritesAtOnce) {
  auto engine = start();
  addPausedTask("one.bin");
  addPausedTask("two.bin");
  addPausedTask("three.bin");
  engine->signal(SIGTERM);
  EXPECT_EQ(engine->waitForExit(), 0);
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"three.bin", "two.bin", "one.bin"}));
}

TEST_F(StateSaveProcessTest, AnUndecodableFileIsKeptAndShown) {
  ASSERT_TRUE(makeFolders(sandbox.configFolder()));
  test::writeWholeFile(sandbox.configFolder() + "/zephyn_state.json", "{\"tasks\": [");
  auto engine = start();
  const Json shown = state();
  EXPECT_NE(shown.value("stateError", "").find("zephyn_state.json.corrupt"), std::string::npos);
  EXPECT_NE(engine->standardError().find("kept as"), std::string::npos);
  EXPECT_EQ(test::readWholeFile(sandbox.configFolder() + "/zephyn_state.json.corrupt"),
            "{\"tasks\": [");
}

}  // namespace
}  // namespace zephyn
