// The connector's ping and hand-over, the bookmarklet page, scheme registration, the connector
// folder and new windows, with a desktop that records what it was asked to open.
#include "server/server_fixture.h"

namespace zephyn::test {
namespace {

// Counts accepted hand-overs whether or not they led to a task, so it can be higher than the
// number of tasks.
std::int64_t handOvers(Manager& manager) {
  return manager.GlobalSnapshot().browserInterceptCnt;
}

TEST_F(ServerTest, PingReportsTheInterceptSwitch) {
  HttpReply on = get("/api/browser/ping");
  EXPECT_EQ(on.status, 200);
  // Compared as raw text, which also fixes the order of the keys and the closing newline.
  EXPECT_EQ(on.body, "{\"browserIntercept\":true,\"online\":true,\"version\":\"2.1.0\"}\n");

  Settings settings = manager_->GetSettings();
  settings.browserIntercept = false;
  // The server is already running, so the next ping shows that the switch is read for each request
  // and not once at the start.
  manager_->UpdateSettings(settings);
  EXPECT_EQ(json(request("POST", "/api/browser/ping")),
            Json({{"browserIntercept", false}, {"online", true}, {"version", "2.1.0"}}));
}

TEST_F(ServerTest, HandOverOpensTheAddDownloadWindow) {
  HttpReply reply = post("/api/browser/intercept", R"({"url":" http://files.example/a.zip",
      "fileName":"a.zip","referer":"http://page.example/","cookie":"k=v","userAgent":"UA/1",
      "totalSize":1000,"source":"우클릭 컨텍스트 메뉴","mime":"application/zip"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body,
            "{\"dialogOpened\":true,\"ok\":true,\"url\":\" http://files.example/a.zip\"}\n");
  // The recorded line holds the port, then address, referer, cookie, user agent and file name,
  // split by "|". There are two blanks after the port because the address keeps its leading one.
  // Size, source and mime type are not passed to the window.
  EXPECT_EQ(desktop_.calls(),
            (std::vector<std::string>{
                "window " + std::to_string(port()) +
                "  http://files.example/a.zip|http://page.example/|k=v|UA/1|a.zip"}));
  EXPECT_TRUE(manager_->GlobalSnapshot().tasks.empty());
  EXPECT_EQ(handOvers(*manager_), 1);
}

TEST_F(ServerTest, DirectHandOverAddsTheTaskWithExactlyTheGivenHeaders) {
  // Covers the path without a window: "direct" creates the task at once and the reply is the task
  // itself. The empty user agent must not turn into an empty header, so only Cookie and Referer
  // are stored below.
  HttpReply reply = post("/api/browser/intercept", R"({"url":"http://127.0.0.1:9/d.bin",
      "fileName":"d.bin","referer":"http://page.example/","cookie":"a=1; b=2","userAgent":"",
      "totalSize":52428800,"direct":true})");
  ASSERT_EQ(reply.status, 201);
  const Json task = json(reply);
  // The request names no number of connections, so the task takes the one recommended for this
  // machine.
  EXPECT_EQ(task["maxConnections"], manager_->hardware().recommendedConnections);
  EXPECT_EQ(task["totalSize"], 52428800);
  EXPECT_TRUE(desktop_.calls().empty());

  // The state file is written some time after the reply; reading it earlier could find it without
  // the new task.
  ASSERT_TRUE(waitFor([&] { return manager_->stateSaveIdle(); }));  // saves are coalesced
  const std::string state = readWholeFile(manager_->stateFilePath());
  const Json stored = *decodeFirstValue(state);
  const Json& meta = stored["tasks"][0];
  EXPECT_EQ(meta["headers"], Json({{"Cookie", "a=1; b=2"}, {"Referer", "http://page.example/"}}));
  const auto snapshot = manager_->GetTask(task["id"].get<std::string>());
  ASSERT_TRUE(snapshot.has_value());
  ASSERT_FALSE(snapshot->logs.empty());
  // The request has no "source", so the log names this default one. Where a source is given, the
  // log carries that text instead.
  EXPECT_NE(snapshot->logs.front().message.find("브라우저 자동 연동"), std::string::npos);
  EXPECT_EQ(handOvers(*manager_), 1);
}

TEST_F(ServerTest, HandOverFallsBackToADirectTaskWhenNoWindowOpens) {
  desktop_.failWindows(true);
  HttpReply reply =
      post("/api/browser/intercept",
           R"({"url":"http://127.0.0.1:9/w.bin","fileName":"w.bin","source":"확장프로그램 팝업"})");
  ASSERT_EQ(reply.status, 201);
  // The window is tried once before the task is added in its place.
  EXPECT_EQ(desktop_.callsTo("window ").size(), 1u);
  const auto task = manager_->GetTask(json(reply)["id"].get<std::string>());
  ASSERT_TRUE(task.has_value());
  EXPECT_NE(task->logs.front().message.find("확장프로그램 팝업"), std::string::npos);
}

TEST_F(ServerTest, HandOverNeedsAnAddress) {
  // A value of the wrong type spoils the whole body: "direct" as text or "totalSize" as text is
  // refused even though the address is fine. Broken JSON, an empty body and an address of blanks
  // get the same answer.
  for (std::string_view body :
       {"", "{", R"({"url":"   "})", R"({"url":"http://x/a","direct":"yes"})",
        R"({"url":"http://x/a","totalSize":"5"})"}) {
    SCOPED_TRACE(body);
    HttpReply reply = post("/api/browser/intercept", body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(json(reply), Json({{"error", "유효하지 않은 URL입니다."}}));
  }
  // Refused requests are turned away before they are counted.
  EXPECT_EQ(handOvers(*manager_), 0);
  EXPECT_TRUE(desktop_.calls().empty());
}

TEST_F(ServerTest, BookmarkletShowsTheConfirmationPageEveryTime) {
  HttpReply empty = get("/api/browser/add");
  // "+" in a query decodes to a blank, so the address arrives with blanks around it. They are
  // trimmed here, as the window call below shows, whereas the hand-over passes its address on as
  // it came.
  HttpReply withAddress =
      get("/api/browser/"
          "add?url=+http%3A%2F%2Ffiles.example%2Fb.zip+&referer=http%3A%2F%2Fp.example%2F");
  for (const HttpReply* reply : {&empty, &withAddress}) {
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(reply->body.find("<html lang=\"ko\">"), std::string::npos);
    EXPECT_NE(reply->body.find("<title>Zephyn</title>"), std::string::npos);
    EXPECT_NE(reply->body.find("<h3>Zephyn 다운로드 추가 창을 열었습니다</h3>"), std::string::npos);
    EXPECT_NE(reply->body.find("잠시 후 이 탭이 자동으로 닫힙니다..."), std::string::npos);
    EXPECT_NE(reply->body.find("700"), std::string::npos);
  }
  EXPECT_EQ(empty.body, withAddress.body);
  // Only the request with an address opens a window and counts. The one without still shows the
  // same page.
  EXPECT_EQ(desktop_.calls(),
            (std::vector<std::string>{"window " + std::to_string(port()) +
                                      " http://files.example/b.zip|http://p.example/|||"}));
  EXPECT_EQ(handOvers(*manager_), 1);
}

TEST_F(ServerTest, BookmarkletAddsTheTaskWhenNoWindowOpens) {
  desktop_.failWindows(true);
  HttpReply page = get("/api/browser/add?url=http://127.0.0.1:9/b.bin&referer=http://p.example/");
  EXPECT_EQ(page.status, 200);
  // The heading differs from the one shown when a window opens, so the user learns that the
  // download was added directly.
  EXPECT_NE(page.body.find("<h3>Zephyn에 다운로드를 추가했습니다</h3>"), std::string::npos);
  const auto tasks = manager_->GlobalSnapshot().tasks;
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].url, "http://127.0.0.1:9/b.bin");
  EXPECT_NE(tasks[0].logs.front().message.find("북마클릿 연동"), std::string::npos);
}

TEST_F(ServerTest, RegisteringTheSchemes) {
  HttpReply ok = post("/api/browser/register-protocol", "");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"ok\":true,\"registered\":true}\n");
  desktop_.failRegistration(true);
  HttpReply failed = post("/api/browser/register-protocol", "");
  EXPECT_EQ(failed.status, 500);
  // "registered" is true in both replies; only "ok" and the status tell success from failure.
  EXPECT_EQ(failed.body, "{\"error\":\"lsregister failed\",\"ok\":false,\"registered\":true}\n");
  EXPECT_EQ(desktop_.calls(), (std::vector<std::string>{"register", "register"}));
}

TEST_F(ServerTest, OpeningTheConnectorFolder) {
  HttpReply reply = get("/api/browser/open-extension-folder");
  EXPECT_EQ(reply.status, 200);
  const std::string dir = manager_->ExtensionDir();
  EXPECT_EQ(json(reply), Json({{"ok", true}, {"path", dir}}));
  // The folder reported to the client and the one opened on the desktop must be the same.
  EXPECT_EQ(desktop_.calls(), (std::vector<std::string>{"open " + dir}));
}

TEST_F(ServerTest, NewAddDownloadWindows) {
  const std::string p = std::to_string(port());
  struct Case {
    std::string_view method;
    std::string_view body;
    std::string call;
  };
  // Unlike the hand-over, this route accepts a missing or unreadable body and opens an empty
  // window, recorded as four bare separators. Fields that are present are passed on as they are,
  // even a referer such as "r".
  for (const Case& c :
       {Case{"GET", "", "window " + p + " ||||"}, Case{"POST", "not json", "window " + p + " ||||"},
        Case{"POST", R"({"url":"http://f.example/v.mp4","referer":"r","fileName":"v.mp4"})",
             "window " + p + " http://f.example/v.mp4|r|||v.mp4"}}) {
    SCOPED_TRACE(c.body);
    HttpReply reply = request(c.method, "/api/hover/launch", {}, c.body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(json(reply), Json({{"ok", true}}));
    // The desktop keeps its calls across the cases, so only the latest one belongs to this
    // request.
    EXPECT_EQ(desktop_.calls().back(), c.call);
  }
  desktop_.failWindows(true);
  HttpReply failed = post("/api/hover/launch", "{}");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(json(failed), Json({{"error", "no browser"}, {"ok", false}}));
}

TEST_F(ServerTest, WindowControlOnlyAnswers) {
  struct Case {
    std::string_view body;
    int status;
    bool ok;
  };
  // Only the form of the body is checked: it must be JSON, and "action" must be text if present.
  // "{}" is therefore accepted.
  for (const Case& c :
       {Case{"", 400, false}, Case{"{", 400, false}, Case{R"({"action":3})", 400, false},
        Case{"{}", 200, true}, Case{R"({"action":"minimize"})", 200, true},
        Case{R"({"action":"close"})", 200, true}}) {
    SCOPED_TRACE(c.body);
    HttpReply reply = post("/api/window/control", c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(json(reply), Json({{"ok", c.ok}}));
  }
  // Even "close" neither reaches the desktop nor ends the engine.
  EXPECT_TRUE(desktop_.calls().empty());
  EXPECT_EQ(exitCalls_, 0);
}

}  // namespace
}  // namespace zephyn::test
