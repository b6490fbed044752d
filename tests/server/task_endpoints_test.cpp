// State, tasks, batches, actions, settings, hardware and the clipboard offer over HTTP.
#include <climits>

#include "server/server_fixture.h"
#include "server/wire/global_snapshot.h"
#include "server/wire/settings.h"
#include "server/wire/task_snapshot.h"
#include "support/test_http_server.h"

namespace zephyn::test {
namespace {

// The create endpoint gives this one message for an unreadable body, a value of the wrong type and
// a blank address alike.
constexpr std::string_view kInvalidUrl = "유효한 URL을 입력해주세요.";

// Returns the keys in the order the object iterates them, so comparing two lists checks the order
// of the fields as well as their names.
std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST_F(ServerTest, StateIsTheGlobalSnapshotInFieldOrder) {
  HttpReply empty = get("/api/state");
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.header("Content-Type"), "application/json; charset=utf-8");
  const Json state = json(empty);
  // "detectedClipboard" is absent here because it appears only while an offer stands; the
  // dismissal test below covers it.
  EXPECT_EQ(keysOf(state),
            (std::vector<std::string>{"totalSpeedBps", "peakGlobalSpeedBps", "activeTasksCount",
                                      "activeWorkersCount", "globalSpeedHistory",
                                      "browserInterceptCount", "protocolRegistered", "extensionDir",
                                      "hardware", "diskSpace", "settings", "tasks"}));
  EXPECT_EQ(state["tasks"], Json::array());
  // The speed history has its full 48 entries from the start, filled with zeros before any
  // transfer.
  EXPECT_EQ(state["globalSpeedHistory"], Json(std::vector<int>(48, 0)));
  EXPECT_EQ(keysOf(state["settings"]), keysOf(wire::toJson(manager_->GetSettings())));

  // Added paused, so the address on port 9 is not contacted.
  const std::string id = addPausedTask("http://127.0.0.1:9/a.bin", "a.bin");
  const Json task = json(get("/api/state"))["tasks"][0];
  EXPECT_EQ(task["id"], id);
  // The expected keys come from the encoder itself, so a new task field needs no change here.
  EXPECT_EQ(keysOf(task), keysOf(wire::toJson(*manager_->GetTask(id))));
}

TEST_F(ServerTest, CreatingATaskNeedsAnAddress) {
  struct Case {
    std::string_view body;
    int status;
  };
  // The last case has a usable address but a number as file name: one member of the wrong type
  // refuses the whole body.
  for (const Case& c : {Case{"", 400}, Case{"not json", 400}, Case{R"({"url":"   "})", 400},
                        Case{R"({"url":5})", 400}, Case{"[1]", 400},
                        Case{R"({"url":"http://127.0.0.1:9/a.bin","fileName":7})", 400}}) {
    SCOPED_TRACE(c.body);
    HttpReply reply = post("/api/tasks", c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(json(reply), Json({{"error", kInvalidUrl}}));
  }
  // A refused request must not leave a task behind.
  EXPECT_TRUE(manager_->GlobalSnapshot().tasks.empty());

  // One accepted body shows four tolerances: "URL" matches in capitals, spaces around the address
  // are trimmed, the unknown member "x" is ignored, and so is the text after the first JSON value.
  HttpReply created = post(
      "/api/tasks",
      R"({"URL":"  http://127.0.0.1:9/a.bin ","fileName":"a.bin","autoStart":false,"x":1} trailing)");
  ASSERT_EQ(created.status, 201);
  const Json task = json(created);
  EXPECT_EQ(task["url"], "http://127.0.0.1:9/a.bin");
  EXPECT_EQ(task["fileName"], "a.bin");
  EXPECT_EQ(task["status"], "paused");
  EXPECT_TRUE(manager_->GetTask(task["id"].get<std::string>()).has_value());
}

TEST_F(ServerTest, TaskItemByIdentifier) {
  const std::string id = addPausedTask("http://127.0.0.1:9/a.bin", "a.bin");
  struct Case {
    std::string target;
    int status;
    Json body;
  };
  // An identifier of two encoded spaces counts as missing and gives 400, while a well-formed one
  // that no task has gives 404.
  for (const Case& c :
       {Case{"/api/tasks/item", 400, Json({{"error", "missing id"}})},
        Case{"/api/tasks/item?id=%20%20", 400, Json({{"error", "missing id"}})},
        Case{"/api/tasks/item?id=0123456789abcdef", 404, Json({{"error", "not found"}})}}) {
    SCOPED_TRACE(c.target);
    HttpReply reply = get(c.target);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(json(reply), c.body);
  }
  // Each plus sign decodes to a space and is trimmed, the first of two "id" values wins, and POST
  // is answered like GET.
  HttpReply found = request("POST", "/api/tasks/item?id=+" + id + "+&id=other");
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(json(found)["id"], id);
}

TEST_F(ServerTest, BatchExpandsThePatternThenEveryEntryKeepingDuplicates) {
  const std::string dir = home_.file("batch");
  HttpReply reply =
      post("/api/tasks/batch",
           R"({
    "pattern": "http://127.0.0.1:9/p[1-2].bin",
    "urls": ["  http://127.0.0.1:9/f[01-03].bin ", "   ", "", "http://127.0.0.1:9/x.bin",
             "http://127.0.0.1:9/x.bin"],
    "saveDir": ")" +
               dir + R"(", "maxConnections": 3, "headers": {"Referer": "http://r.example/"}})");
  ASSERT_EQ(reply.status, 201);
  // The pattern gives 2, f[01-03] gives 3 and the repeated x.bin gives 2. The two blank entries
  // add nothing.
  EXPECT_EQ(json(reply), Json({{"added", 7}}));

  std::vector<std::string> urls;
  for (const TaskSnapshot& t : manager_->GlobalSnapshot().tasks) {
    // Inserting at the front turns the newest-first list back into the order in which the tasks
    // were added.
    urls.insert(urls.begin(), t.url);  // newest first in the list
    EXPECT_EQ(t.saveDir, dir);
    EXPECT_EQ(t.maxConnections, 3);
  }
  // The pattern's addresses come before the list, the leading zero of 01 to 03 survives, and the
  // duplicate stays.
  EXPECT_EQ(urls,
            (std::vector<std::string>{"http://127.0.0.1:9/p1.bin", "http://127.0.0.1:9/p2.bin",
                                      "http://127.0.0.1:9/f01.bin", "http://127.0.0.1:9/f02.bin",
                                      "http://127.0.0.1:9/f03.bin", "http://127.0.0.1:9/x.bin",
                                      "http://127.0.0.1:9/x.bin"}));
}

TEST_F(ServerTest, BatchWithoutUsableAddressesAddsNothing) {
  struct Case {
    std::string_view body;
    int status;
    Json reply;
  };
  const Json invalid = Json({{"error", "잘못된 요청 형식입니다."}});
  // A body that does not parse or has a member of the wrong type gives 400; the string "4" is not
  // taken as a number. A readable body that yields no address is still a success, with 0 added.
  for (const Case& c :
       {Case{"", 400, invalid}, Case{R"({"urls":"http://x/a.bin"})", 400, invalid},
        Case{R"({"maxConnections":"4"})", 400, invalid}, Case{"{}", 201, Json({{"added", 0}})},
        Case{R"({"pattern":"  ","urls":[" ",""]})", 201, Json({{"added", 0}})}}) {
    SCOPED_TRACE(c.body);
    HttpReply reply = post("/api/tasks/batch", c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(json(reply), c.reply);
  }
  EXPECT_TRUE(manager_->GlobalSnapshot().tasks.empty());
}

TEST_F(ServerTest, ActionsAreExactNamesAndReplyOkWhateverTheTask) {
  struct Case {
    std::string_view body;
    int status;
    Json reply;
  };
  const Json ok = Json({{"ok", true}});
  // Unreadable JSON and an action that is not a string share one error, and an unknown name has
  // its own. Names are case-sensitive, so "Pause" is unknown. A known action replies ok even when
  // no task has the identifier.
  for (const Case& c :
       {Case{"", 400, Json({{"error", "Invalid JSON"}})},
        Case{R"({"action":5})", 400, Json({{"error", "Invalid JSON"}})},
        Case{R"({"action":"Pause","id":"x"})", 400, Json({{"error", "Unknown action"}})},
        Case{R"({"action":"explode"})", 400, Json({{"error", "Unknown action"}})},
        Case{R"({"action":"pause","id":"nope"})", 200, ok},
        Case{R"({"action":"resume","id":"nope"})", 200, ok},
        Case{R"({"action":"delete","id":"nope","deleteFiles":true})", 200, ok},
        Case{R"({"action":"open","id":"nope"})", 200, ok},
        Case{R"({"action":"reveal","id":"nope"})", 200, ok},
        Case{R"({"action":"pause-all"})", 200, ok}, Case{R"({"action":"resume-all"})", 200, ok},
        Case{R"({"action":"clear-completed"})", 200, ok}}) {
    SCOPED_TRACE(c.body);
    HttpReply reply = post("/api/tasks/action", c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(json(reply), c.reply);
  }
  // Opening or revealing an unknown task must stop before it reaches the desktop.
  EXPECT_TRUE(desktop_.calls().empty());
}

TEST_F(ServerTest, ActionsReachTheTaskAndTheDesktop) {
  const std::string id = addPausedTask("http://127.0.0.1:9/a.bin", "a.bin");
  const std::string target = manager_->GetTask(id)->targetPath;
  // An unfinished JSON body that ends inside the action's string. Each request below appends the
  // name and closes it, so adding open"} completes an "open" request.
  const std::string action = R"({"id":")" + id + R"(","action":")";
  EXPECT_EQ(post("/api/tasks/action", action + "open\"}").status, 200);
  EXPECT_EQ(post("/api/tasks/action", action + "reveal\"}").status, 200);
  EXPECT_EQ(post("/api/tasks/action", R"({"action":"open-default-dir"})").status, 200);
  // The whole list is compared, so an extra call or another order fails as well.
  EXPECT_EQ(desktop_.calls(),
            (std::vector<std::string>{"open " + target, "reveal " + target,
                                      "open " + manager_->GetSettings().defaultSaveDir}));

  EXPECT_EQ(post("/api/tasks/action", action + "resume\"}").status, 200);
  // The run may already have moved on or failed by now, so the check is only that the task is no
  // longer paused.
  EXPECT_NE(manager_->GetTask(id)->status, TaskStatus::Paused);
  EXPECT_EQ(post("/api/tasks/action", action + R"(delete","deleteFiles":true})").status, 200);
  EXPECT_FALSE(manager_->GetTask(id).has_value());
}

TEST_F(ServerTest, SettingsArriveAsAWholeRecord) {
  HttpReply current = get("/api/settings");
  ASSERT_EQ(current.status, 200);
  EXPECT_EQ(json(current), wire::toJson(manager_->GetSettings()));
  const Settings before = manager_->GetSettings();

  // Sends a single member to show how the absent ones are treated: the folder, the connection
  // count and the language keep their former values, but absent switches become false. A client
  // therefore has to send the switches it wants to stay on. The key matches in capitals, and
  // "light-frost" is stored as "white".
  HttpReply updated = post("/api/settings", R"({"THEME":"light-frost"})");
  ASSERT_EQ(updated.status, 200);
  const Json after = json(updated);
  EXPECT_EQ(after, wire::toJson(manager_->GetSettings()));
  EXPECT_EQ(after["theme"], "white");
  EXPECT_EQ(after["defaultSaveDir"], before.defaultSaveDir);
  EXPECT_EQ(after["defaultConnections"], before.defaultConnections);
  EXPECT_EQ(after["language"], before.language);
  for (const char* off :
       {"autoCategorize", "clipboardMonitor", "browserIntercept", "soundEffects", "runOnStartup"}) {
    EXPECT_EQ(after[off], false) << off;
  }

  for (std::string_view bad : {"", "{", R"({"theme":5})", R"({"autoCategorize":"yes"})"}) {
    SCOPED_TRACE(bad);
    HttpReply reply = post("/api/settings", bad);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(json(reply), Json({{"error", "Invalid settings"}}));
  }
  // None of the refused bodies may have been applied in part.
  EXPECT_EQ(wire::toJson(manager_->GetSettings()), after);

  EXPECT_EQ(post("/api/settings", R"({"runOnStartup":true})").status, 200);
  // Exactly one call is expected, so the first update, which ended with runOnStartup false, must
  // not have reached the desktop.
  EXPECT_EQ(desktop_.calls(), (std::vector<std::string>{"autorun on"}));
}

TEST_F(ServerTest, HardwareRecommendsForTheGivenSize) {
  struct Case {
    std::string query;
    std::int64_t size;
  };
  // Text that is not a whole number counts as 0, including "1e3" and a number after an encoded
  // space. "%2B7" decodes to +7 and gives 7. Values beyond 64 bits stop at the nearest limit, and
  // the first of two sizes wins.
  for (const Case& c :
       {Case{"", 0}, Case{"?size=", 0}, Case{"?size=abc", 0}, Case{"?size=1e3", 0},
        Case{"?size=%201", 0}, Case{"?size=104857600", 104857600}, Case{"?size=%2B7", 7},
        Case{"?size=-5", -5}, Case{"?size=99999999999999999999", LLONG_MAX},
        Case{"?size=-99999999999999999999", LLONG_MIN},
        Case{"?size=2147483648&size=1", 2147483648LL}}) {
    SCOPED_TRACE(c.query);
    HttpReply reply = get("/api/hardware" + c.query);
    ASSERT_EQ(reply.status, 200);
    // Computed from the manager's own profile, because the figures depend on the machine running
    // the test.
    const ThreadRecommendation expected = recommendationFor(manager_->hardware(), c.size);
    const Json body = json(reply);
    EXPECT_EQ(keysOf(body),
              (std::vector<std::string>{"hardware", "recommendationNote", "recommendedThreads"}));
    EXPECT_EQ(body["hardware"], wire::toJson(manager_->hardware()));
    EXPECT_EQ(body["recommendedThreads"], expected.count);
    EXPECT_EQ(body["recommendationNote"], expected.note);
  }
}

TEST_F(ServerTest, DismissForgetsTheClipboardOffer) {
  const std::string offered = "http://files.example/big-archive.zip";
  // What the clipboard holds when the engine starts is never offered.
  ASSERT_TRUE(waitFor([&] { return desktop_.clipboardReads() > 0; }));
  desktop_.setClipboard(offered);
  // The manager picks up the new text some time after it is set, so the test polls for the offer
  // before it goes on.
  ASSERT_TRUE(waitFor([&] { return manager_->GlobalSnapshot().detectedClipboard == offered; }));
  EXPECT_EQ(json(get("/api/state"))["detectedClipboard"], offered);
  HttpReply reply = get("/api/clipboard/dismiss");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(json(reply), Json({{"ok", true}}));
  // The member has to disappear, not turn empty or null. The fake clipboard still holds the
  // address, so the offer is gone because of the dismissal and not because the text changed.
  EXPECT_FALSE(json(get("/api/state")).contains("detectedClipboard"));
}

}  // namespace
}  // namespace zephyn::test
