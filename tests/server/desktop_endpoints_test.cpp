// Folder chooser, opening folders, the default folder and quitting.
#include "base/files.h"
#include "platform/hardware.h"
#include "server/server_fixture.h"
#include "server/wire/settings.h"
#include "support/test_http_server.h"

namespace zephyn::test {
namespace {

TEST_F(ServerTest, FolderChooserStartsInTheGivenOrTheDefaultFolder) {
  const std::string defaultDir = manager_->GetSettings().defaultSaveDir;
  struct Case {
    std::string_view body;
    std::string start;
  };
  // An empty body, one that is not JSON and a blank folder all fall back to the default. A real
  // path loses the spaces around it: " /srv/media " starts the chooser in "/srv/media".
  for (const Case& c : {Case{"", defaultDir}, Case{"garbage", defaultDir},
                        Case{R"({"initialDir":"   "})", defaultDir},
                        Case{R"({"initialDir":" /srv/media "})", "/srv/media"}}) {
    SCOPED_TRACE(c.body);
    HttpReply reply = post("/api/dialog/folder", c.body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(json(reply), Json({{"path", ""}}));  // the fake chooser was cancelled
    // The calls pile up over the cases, so only the last one belongs to this case.
    EXPECT_EQ(desktop_.calls().back(), "pick " + c.start);
  }
  // A cancelled choice must leave the default alone.
  EXPECT_EQ(manager_->GetSettings().defaultSaveDir, defaultDir);
}

TEST_F(ServerTest, ChosenFolderCanBecomeTheDefault) {
  const std::string chosen = home_.file("chosen");
  desktop_.setPickedFolder(chosen);
  // The chosen path is returned either way; the flag decides only whether it is stored as well.
  HttpReply once = post("/api/dialog/folder", R"({"saveAsDefault":false})");
  EXPECT_EQ(json(once), Json({{"path", chosen}}));
  EXPECT_NE(manager_->GetSettings().defaultSaveDir, chosen);

  // Taken between the two requests, so that it shows the settings just before the default is
  // changed.
  const Settings before = manager_->GetSettings();
  HttpReply kept = post("/api/dialog/folder", R"({"saveAsDefault":true})");
  EXPECT_EQ(json(kept), Json({{"path", chosen}}));
  const Json settings = json(get("/api/settings"));
  EXPECT_EQ(settings["defaultSaveDir"], chosen);
  // The rest of the record is written back as it was.
  EXPECT_EQ(settings["clipboardMonitor"], before.clipboardMonitor);
  EXPECT_EQ(settings["theme"], before.theme);
}

TEST_F(ServerTest, OpeningAFolderCreatesItFirst) {
  // Two levels are missing, so the parent has to be created as well. The request adds spaces
  // around the path, which must be gone from the reply and from the folder created.
  const std::string missing = home_.file("new/nested");
  HttpReply reply = post("/api/folder/open", R"({"path":"  )" + missing + R"(  "})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(json(reply), Json({{"ok", true}, {"path", missing}}));
  EXPECT_TRUE(isFolder(missing));

  const std::string defaultDir = manager_->GetSettings().defaultSaveDir;
  // Without a body the default folder is opened.
  EXPECT_EQ(json(post("/api/folder/open", "")), Json({{"ok", true}, {"path", defaultDir}}));
  // The whole list is compared, so each request opened its folder exactly once.
  EXPECT_EQ(desktop_.calls(), (std::vector<std::string>{"open " + missing, "open " + defaultDir}));
}

TEST_F(ServerTest, DefaultFolderIsTheDownloadsSubfolder) {
  const Settings before = manager_->GetSettings();
  HttpReply first = get("/api/folder/default");
  // POST must give the same bytes as GET.
  HttpReply second = request("POST", "/api/folder/default");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(json(first), Json({{"path", DefaultDownloadsDir()}}));
  EXPECT_EQ(first.body, second.body);
  // The request also makes sure that the folder exists.
  EXPECT_TRUE(isFolder(json(first)["path"].get<std::string>()));
  // Asking for the default folder must not write it into the settings.
  EXPECT_EQ(wire::toJson(manager_->GetSettings()), wire::toJson(before));
}

TEST_F(ServerTest, QuitPausesEverythingRepliesAndThenEndsTheProcess) {
  TestHttpServer files;
  // The headers are held back for 30 seconds, so the download cannot complete before the quit
  // request comes.
  files.serveFile("/slow.bin", patternContent(4096)).delayHeaders(std::chrono::seconds(30));
  CreateTaskRequest create;
  create.url = files.url("/slow.bin");
  create.fileName = "slow.bin";
  const std::string id = manager_->AddTask(create)->id;

  HttpReply reply = get("/api/app/quit");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(json(reply), Json({{"ok", true}}));
  // Checked right after the reply without waiting: the pause is complete, in memory and in the
  // state file, before the client gets its answer.
  EXPECT_EQ(manager_->GetTask(id)->status, TaskStatus::Paused);
  const Json stored = *decodeFirstValue(readWholeFile(manager_->stateFilePath()));
  EXPECT_EQ(stored["tasks"][0]["status"], "paused");
  // The exit comes after the reply, so it has to be waited for. Here the call is counted and its
  // status kept, and the test process goes on.
  ASSERT_TRUE(waitFor([&] { return exitCalls_ == 1; }));
  EXPECT_EQ(exitStatus_, 0);
}

}  // namespace
}  // namespace zephyn::test
