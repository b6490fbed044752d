// A run's files under interference: a user's file at the target, a part file that another
// program cuts, deletes or replaces, a volume without room, a server that sends too much, and
// a crash at each moment after the last byte. The engine never writes wrong bytes and reports
// success, and never removes or replaces a file that the task did not create.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "base/files.h"
#include "engine/store/state_form.h"
#include "fake_server_download.h"
#include "manager_fixture.h"

namespace zephyn {
namespace {

using test::FakeHttpClient;
using test::FakeReply;
using test::FakeServerDownload;
using test::ServedResource;

constexpr std::int64_t MiB = 1048576;

// The regular files of a folder and what they hold.
using FolderContents = std::map<std::string, std::string>;

FolderContents contentsOf(const std::string& dir) {
  FolderContents out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      out[entry.path().filename().string()] = test::readWholeFile(entry.path().string());
    }
  }
  return out;
}

void putBack(const std::string& dir, const FolderContents& contents) {
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::filesystem::remove_all(entry.path());
  }
  for (const auto& [name, data] : contents) test::writeWholeFile(dir + "/" + name, data);
}

// A reply hook that runs `act` once, when request `index` has delivered `after` bytes.
auto onceDuring(int index, std::size_t after, std::function<void()> act) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [=](FakeReply reply, const HttpRequest&, int i) -> Result<FakeReply> {
    if (i == index) {
      reply.beforeRead = [=](std::size_t delivered) {
        if (delivered >= after && !done->exchange(true)) act();
      };
    }
    return reply;
  };
}

TEST(TaskFiles, UserFileAtTheTargetSurvivesAndTheDownloadTakesTheNextName) {
  for (bool duringDownload : {false, true}) {
    SCOPED_TRACE(duringDownload ? "appears during the download" : "there before the start");
    FakeServerDownload b(ServedResource{test::patternBytes(2 * MiB, 61)});
    const std::string userFile = b.task->Snapshot().targetPath;
    if (duringDownload) {
      b.tweak = onceDuring(0, 100000, [=] { test::writeWholeFile(userFile, "the user's"); });
    } else {
      test::writeWholeFile(userFile, "the user's");
    }
    b.task->Start();
    ASSERT_TRUE(b.waitNotified(TaskStatus::Completed));

    TaskSnapshot s = b.task->Snapshot();
    const std::string next = b.dir.file("file (1).bin");
    EXPECT_EQ(s.targetPath, next);
    EXPECT_EQ(s.fileName, "file (1).bin");
    EXPECT_EQ(test::readWholeFile(userFile), "the user's");
    EXPECT_TRUE(test::holdsExactly(next, b.res.data));
    EXPECT_TRUE(test::hasLog(
        s, "info", "[이름변경] 같은 이름의 파일이 이미 있어 다른 이름으로 저장합니다: " + next));
    EXPECT_EQ(s.logs.back().message, "[완료] 다운로드 완료! 저장 위치: " + next);
    EXPECT_EQ(contentsOf(b.dir.path()).size(), 2u);  // no part or metadata file left
  }
}

TEST(TaskFiles, PartFilePathTakenByAnotherFileIsNeverWrittenInto) {
  FakeServerDownload b(ServedResource{test::patternBytes(MiB, 62)});
  const std::string foreign = b.task->partPath();
  test::writeWholeFile(foreign, "not the engine's");
  b.task->Start();
  ASSERT_TRUE(b.waitNotified(TaskStatus::Completed));
  TaskSnapshot s = b.task->Snapshot();
  EXPECT_EQ(s.targetPath, b.dir.file("file (1).bin"));
  EXPECT_TRUE(test::holdsExactly(s.targetPath, b.res.data));
  EXPECT_EQ(test::readWholeFile(foreign), "not the engine's");
  EXPECT_FALSE(pathExists(b.dir.file("file.bin")));
  EXPECT_TRUE(test::hasLog(s, "warn", "[이름변경] 임시 파일 자리에 다른 파일이 있어"));
}

TEST(TaskFiles, DamagedPartFileNeverEndsCompletedWithWrongBytes) {
  struct Case {
    std::string name;
    std::int64_t size;  // -1: the server tells no size, so one stream to its end
    std::size_t after;  // bytes of that reply delivered before the damage
    std::function<void(const std::string& part, const std::string& dir)> damage;
    bool replaced = false;
    int reply = 0;  // the reply during which the damage comes
    std::int64_t connections = 4;
  };
  const std::size_t kWhole = 700000;
  const std::vector<Case> cases = {
      // One connection asks for its range in two requests; the damage comes before the second
      // request's first bytes, which are compared with the part file's.
      {"cut before the overlap check", 4 * MiB, 0,
       [](const std::string& p, const std::string&) { ASSERT_EQ(::truncate(p.c_str(), 0), 0); },
       false, 1, 1},
      {"cut to nothing", 4 * MiB, 200000,
       [](const std::string& p, const std::string&) { ASSERT_EQ(::truncate(p.c_str(), 0), 0); }},
      {"cut in the middle", 4 * MiB, 200000,
       [](const std::string& p, const std::string&) {
         ASSERT_EQ(::truncate(p.c_str(), 1500000), 0);
       }},
      {"deleted", 4 * MiB, 200000,
       [](const std::string& p, const std::string&) { removeFileQuietly(p); }},
      {"replaced", 4 * MiB, 200000,
       [](const std::string& p, const std::string& dir) {
         test::writeWholeFile(dir + "/other", "someone else's");
         ASSERT_EQ(::rename((dir + "/other").c_str(), p.c_str()), 0);
       },
       true},
      // After the last write: only the checks before the move can tell.
      {"cut after the last byte", -1, kWhole,
       [](const std::string& p, const std::string&) {
         ASSERT_EQ(::truncate(p.c_str(), 100000), 0);
       }},
      {"deleted after the last byte", -1, kWhole,
       [](const std::string& p, const std::string&) { removeFileQuietly(p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t length = c.size > 0 ? static_cast<std::size_t>(c.size) : kWhole;
    FakeServerDownload b(ServedResource{test::patternBytes(length, 63)},
                         {.totalSize = c.size, .maxConnections = c.connections});
    const std::string part = b.task->partPath();
    const std::string dir = b.dir.path();
    b.tweak = onceDuring(c.reply, c.after, [&] { c.damage(part, dir); });
    b.task->Start();
    ASSERT_TRUE(b.waitNotified(TaskStatus::Completed)) << b.task->Snapshot().errorMessage;
    TaskSnapshot s = b.task->Snapshot();
    EXPECT_TRUE(test::holdsExactly(s.targetPath, b.res.data));
    EXPECT_EQ(s.downloaded, static_cast<std::int64_t>(length));
    EXPECT_TRUE(test::hasLog(s, "warn", "[임시파일]"));
    EXPECT_FALSE(test::hasLog(s, "warn", "[겹침검사]"));
    if (c.replaced) {
      EXPECT_EQ(test::readWholeFile(part), "someone else's");
      EXPECT_EQ(s.targetPath, b.dir.file("file (1).bin"));
    } else {
      EXPECT_FALSE(pathExists(part));
    }
  }
}

// A write that lengthened the part file would hide a cut made just before it: from the first
// byte on, the file is as long as the last write leaves it, so no write lengthens it.
TEST(TaskFiles, NoWriteOfARangedDownloadLengthensThePartFile) {
  constexpr std::int64_t kSize = 3 * MiB;
  FakeServerDownload b(ServedResource{test::patternBytes(kSize, 65)}, {.totalSize = kSize});
  const std::string part = b.task->partPath();
  std::mutex mu;
  std::set<std::int64_t> lengthsSeen;
  b.tweak = [&](FakeReply reply, const HttpRequest&, int) -> Result<FakeReply> {
    reply.beforeRead = [&](std::size_t delivered) {
      struct stat st {};
      if (delivered > 0 && ::stat(part.c_str(), &st) == 0) {
        std::lock_guard lock(mu);
        lengthsSeen.insert(static_cast<std::int64_t>(st.st_size));
      }
    };
    return reply;
  };
  b.task->Start();
  ASSERT_TRUE(b.waitNotified(TaskStatus::Completed));
  std::lock_guard lock(mu);
  EXPECT_EQ(lengthsSeen, std::set<std::int64_t>{kSize + 1});
  EXPECT_TRUE(test::holdsExactly(b.task->Snapshot().targetPath, b.res.data));
}

TEST(TaskFiles, PartFileThatKeepsBeingCutFailsTheTaskClearly) {
  FakeServerDownload b(ServedResource{test::patternBytes(2 * MiB, 64)});
  const std::string part = b.task->partPath();
  b.tweak = [&](FakeReply reply, const HttpRequest&, int) -> Result<FakeReply> {
    reply.beforeRead = [&](std::size_t delivered) {
      if (delivered >= 100000) (void)::truncate(part.c_str(), 0);
    };
    return reply;
  };
  b.task->Start();
  ASSERT_TRUE(b.waitNotified(TaskStatus::Error));
  TaskSnapshot s = b.task->Snapshot();
  EXPECT_EQ(s.errorMessage, "임시 파일이 다운로드 중에 계속 잘리거나 바뀌어 중단합니다: " + part);
  EXPECT_FALSE(pathExists(s.targetPath));
}

TEST(TaskFiles, NotEnoughRoomFailsBeforeTheFirstByte) {
  // A fresh download: nothing is fetched and no part file is made.
  {
    FakeServerDownload b(ServedResource{test::patternBytes(3 * MiB, 65)});
    std::string asked;
    b.rebuild({}, [&](TaskContext& c) {
      c.freeSpace = [&](const std::string& folder) -> Result<std::int64_t> {
        asked = folder;
        return 1000;
      };
    });
    b.task->Start();
    ASSERT_TRUE(b.waitNotified(TaskStatus::Error));
    TaskSnapshot s = b.task->Snapshot();
    EXPECT_EQ(asked, b.dir.path());
    EXPECT_EQ(s.errorMessage, "디스크 공간 부족: " + b.dir.path() +
                                  " 폴더에 3145728 바이트(3.00 MB)가 필요하지만 남은 공간은 1000 "
                                  "바이트(1000 B)입니다");
    EXPECT_EQ(s.logs.back().message, "[오류] " + s.errorMessage);
    EXPECT_EQ(b.client->requestCount(), 0);
    EXPECT_FALSE(pathExists(b.task->partPath()));
  }
  // A declared size of 10^18 bytes against the volume's real count.
  {
    FakeServerDownload b(ServedResource{test::patternBytes(1000, 66)},
                         {.totalSize = 1000000000000000000});
    b.task->Start();
    ASSERT_TRUE(b.waitNotified(TaskStatus::Error));
    EXPECT_NE(b.task->Snapshot().errorMessage.find(" 1000000000000000000 바이트"),
              std::string::npos)
        << b.task->Snapshot().errorMessage;
    EXPECT_EQ(b.client->requestCount(), 0);
  }
}

TEST(TaskFiles, OnAResumeOnlyTheBytesStillToFetchNeedRoom) {
  for (std::int64_t spare : {0, -1}) {
    FakeServerDownload b(ServedResource{test::patternBytes(4 * MiB, 67)});
    // The volume has room until the pause, then just what the test gives it.
    auto room = std::make_shared<std::atomic<std::int64_t>>(std::int64_t{1} << 50);
    b.rebuild({}, [room](TaskContext& c) {
      c.freeSpace = [room](const std::string&) -> Result<std::int64_t> { return room->load(); };
    });
    b.setStall(200000);
    b.task->Start();
    ASSERT_TRUE(test::waitFor([&] { return b.allSegmentsStalled(200000); }));
    b.task->Pause();
    b.setStall(std::nullopt);
    const std::int64_t left = 4 * MiB - 800000;
    room->store(left + spare);
    const int before = b.client->requestCount();
    test::requeue(*b.task);
    b.task->Start();
    if (spare == 0) {
      ASSERT_TRUE(b.waitNotified(TaskStatus::Completed));
      EXPECT_TRUE(test::holdsExactly(b.target(), b.res.data));
    } else {
      ASSERT_TRUE(b.waitNotified(TaskStatus::Error));
      EXPECT_NE(b.task->Snapshot().errorMessage.find(fmt::format(" {} 바이트", left)),
                std::string::npos)
          << b.task->Snapshot().errorMessage;
      EXPECT_EQ(b.client->requestCount(), before);
    }
  }
}

TEST(TaskFiles, ServerSendingMoreThanAskedNeverWritesPastTheSize) {
  // Every range comes with bytes beyond its end.
  {
    FakeServerDownload b(ServedResource{test::patternBytes(3 * MiB, 68)});
    b.tweak = [](FakeReply reply, const HttpRequest&, int) -> Result<FakeReply> {
      reply.body += test::patternBytes(100000, 99);
      return reply;
    };
    b.task->Start();
    ASSERT_TRUE(b.waitNotified(TaskStatus::Completed));
    EXPECT_TRUE(test::holdsExactly(b.target(), b.res.data));
  }
  // A whole reply that runs on past the size, with no declared length: the rest is dropped.
  {
    FakeServerDownload b(ServedResource{test::patternBytes(700000, 69), false},
                         {.totalSize = 700000, .acceptRanges = false});
    b.tweak = [](FakeReply reply, const HttpRequest&, int) -> Result<FakeReply> {
      reply.body += test::patternBytes(300000, 98);
      reply.contentLength = -1;
      return reply;
    };
    b.task->Start();
    ASSERT_TRUE(b.waitNotified(TaskStatus::Completed));
    EXPECT_TRUE(test::holdsExactly(b.target(), b.res.data));
  }
  // A whole reply that declares more than the size the run made room for is never written.
  {
    FakeServerDownload b(ServedResource{test::patternBytes(700000, 70), false},
                         {.totalSize = 700000, .acceptRanges = false});
    b.tweak = [](FakeReply reply, const HttpRequest&, int) -> Result<FakeReply> {
      reply.body += test::patternBytes(300000, 97);
      return reply;
    };
    b.task->Start();
    ASSERT_TRUE(b.waitNotified(TaskStatus::Error));
    EXPECT_EQ(b.task->Snapshot().errorMessage,
              "세그먼트 다운로드 오류: 세그먼트 #1 최대 재시도 초과: 응답 크기(1000000 바이트)가 "
              "파일 크기(700000 바이트)보다 큽니다");
    EXPECT_EQ(regularFileSize(b.task->partPath()).value_or(-1), 0);
  }
}

// What a kill at `point` leaves behind: the state file as last written, and the folder.
struct CrashImage {
  std::string stored;
  FolderContents folder;
};

// The task's state file, as the Manager would write it at each save.
class StoredState {
 public:
  // Builds the bench's task again with the saves of the state file in its callbacks.
  explicit StoredState(FakeServerDownload& b, std::function<void(TaskContext&)> more = {}) {
    b.rebuild({}, [state = state_, &b, more](TaskContext& c) {
      auto save = [state, &b] {
        std::string text = encodeIndented(stateForm::toJson(b.task->ExportMeta()));
        std::lock_guard lock(state->first);
        state->second = std::move(text);
      };
      c.onStateChange = [save, notify = c.onStateChange] {
        save();
        notify();
      };
      c.persistNow = save;
      if (more) more(c);
    });
  }
  std::string text() const {
    std::lock_guard lock(state_->first);
    return state_->second;
  }

 private:
  std::shared_ptr<std::pair<std::mutex, std::string>> state_ =
      std::make_shared<std::pair<std::mutex, std::string>>();
};

// Runs a download to its end and keeps the image of the moment `point` was reached.
CrashImage crashAt(FakeServerDownload& b, FinishPoint point) {
  CrashImage image;
  std::optional<StoredState> stored;
  stored.emplace(b, [&](TaskContext& c) {
    c.finishHook = [&](FinishPoint reached) {
      if (reached != point) return;
      image.stored = stored->text();
      image.folder = contentsOf(b.dir.path());
    };
  });
  b.task->Start();
  EXPECT_TRUE(b.waitNotified(TaskStatus::Completed));
  b.task.reset();
  return image;
}

PersistedTaskMeta decodeStored(const std::string& text) {
  PersistedTaskMeta m;
  auto json = decodeFirstValue(text);
  EXPECT_TRUE(json && stateForm::fromJson(*json, m)) << text;
  return m;
}

TEST(TaskFiles, CrashAfterTheLastByteResumesByVerifyingNeverByFetchingAgain) {
  const std::pair<FinishPoint, const char*> points[] = {
      {FinishPoint::BytesRecorded, "bytes recorded"},
      {FinishPoint::Renamed, "renamed"},
      {FinishPoint::MetaRemoved, "metadata removed"},
  };
  for (bool targetTaken : {false, true}) {
    for (const auto& [point, name] : points) {
      SCOPED_TRACE(std::string(name) + (targetTaken ? ", target taken" : ""));
      FakeServerDownload b(ServedResource{test::patternBytes(2 * MiB, 72)});
      const std::string userFile = b.task->Snapshot().targetPath;
      if (targetTaken) test::writeWholeFile(userFile, "the user's");
      const CrashImage image = crashAt(b, point);
      ASSERT_FALSE(image.stored.empty());
      PersistedTaskMeta stored = decodeStored(image.stored);
      EXPECT_EQ(stored.status, TaskStatus::Paused);
      const std::string target = b.dir.file(targetTaken ? "file (1).bin" : "file.bin");
      // The next free name is found, and stored, only at the move.
      if (point != FinishPoint::BytesRecorded) {
        EXPECT_EQ(stored.targetPath, target);
      }

      // A new process: the folder as the kill left it, the task from the state file, and a
      // server that must not be asked for anything.
      putBack(b.dir.path(), image.folder);
      auto offline = std::make_shared<test::OfflineHttpClient>();
      auto restored = test::restoreFrom(stored, offline);
      test::requeue(*restored);
      restored->Start();
      ASSERT_TRUE(test::waitForStatus(*restored, TaskStatus::Completed));
      TaskSnapshot s = restored->Snapshot();
      EXPECT_EQ(offline->requests.load(), 0);
      EXPECT_EQ(s.targetPath, target);
      EXPECT_TRUE(test::holdsExactly(target, b.res.data));
      ASSERT_TRUE(s.checksum);
      EXPECT_EQ(s.checksum->sha256, test::sha256Of(b.res.data));
      if (targetTaken) {
        EXPECT_EQ(test::readWholeFile(userFile), "the user's");
      }
      EXPECT_EQ(contentsOf(b.dir.path()).size(), targetTaken ? 2u : 1u);
    }
  }
}

// A kill in the first moments of a download, before the metadata file was ever written: the
// part file is still known for the task's own and resumed, never left behind for a new name.
TEST(TaskFiles, CrashEarlyInADownloadResumesItsOwnPartFile) {
  FakeServerDownload b(ServedResource{test::patternBytes(2 * MiB, 74)});
  StoredState stored(b);
  b.setStall(100000);
  b.task->Start();
  ASSERT_TRUE(test::waitFor([&] { return b.allSegmentsStalled(100000); }));
  const CrashImage image{stored.text(), contentsOf(b.dir.path())};
  // Nothing of the first process may act after the kill.
  b.task->Pause();
  ASSERT_TRUE(test::waitFor([&] { return b.task->activeWorkers() == 0; }));
  b.task.reset();
  b.setStall(std::nullopt);
  putBack(b.dir.path(), image.folder);

  auto restored = test::restoreFrom(decodeStored(image.stored), b.client);
  test::requeue(*restored);
  restored->Start();
  ASSERT_TRUE(test::waitForStatus(*restored, TaskStatus::Completed));
  EXPECT_EQ(restored->Snapshot().targetPath, b.dir.file("file.bin"));
  EXPECT_TRUE(test::holdsExactly(b.dir.file("file.bin"), b.res.data));
  EXPECT_EQ(contentsOf(b.dir.path()).size(), 1u);
}

// The same through the Manager's own loading of the state file.
TEST(TaskFiles, ManagerRestoringACrashAfterTheRenameVerifiesTheFile) {
  FakeServerDownload b(ServedResource{test::patternBytes(MiB, 73)});
  const CrashImage image = crashAt(b, FinishPoint::Renamed);
  putBack(b.dir.path(), image.folder);
  const std::string id = decodeStored(image.stored).id;

  auto offline = std::make_shared<test::OfflineHttpClient>();
  test::ManagerFixture f(offline);
  f.manager.reset();
  ASSERT_TRUE(makeFolders(f.dir.file("config")));
  test::writeWholeFile(f.statePath(), R"({"settings": {}, "tasks": [)" + image.stored + "]}");
  f.start();
  ASSERT_EQ(f.manager->GetTask(id)->status, TaskStatus::Paused);
  ASSERT_TRUE(f.manager->ResumeTask(id));
  ASSERT_TRUE(
      test::waitFor([&] { return f.manager->GetTask(id)->status == TaskStatus::Completed; }));
  EXPECT_EQ(offline->requests.load(), 0);
  EXPECT_TRUE(test::holdsExactly(b.dir.file("file.bin"), b.res.data));
  EXPECT_EQ(contentsOf(b.dir.path()).size(), 1u);
}

}  // namespace
}  // namespace zephyn
