// The stored form of a task and the state file, pinned byte for byte: users' files on disk must
// not change when the code around them does.
#include <gtest/gtest.h>

#include "base/files.h"
#include "engine/store/state_form.h"
#include "engine/task/task.h"
#include "manager_fixture.h"

namespace zephyn {
namespace {

// The stored form with every field set, as a run leaves it while it is transferring.
PersistedTaskMeta everyField(const std::string& folder = "/downloads/Compressed") {
  PersistedTaskMeta m;
  m.id = "0123456789abcdef";
  m.url = "https://example.test/a.zip?x=1&y=<2>";
  m.finalUrl = "https://cdn.example.test/a.zip";
  m.fileName = "a.zip";
  m.saveDir = folder;
  // Both paths are built from folder, so a test can move the task to a real directory and adjust
  // the expected text by replacing that one prefix.
  m.targetPath = folder + "/a.zip";
  m.partPath = folder + "/a.zip.korvan.part";
  m.category = "compressed";
  m.totalSize = 4096;
  m.acceptRanges = true;
  m.maxConnections = 4;
  // Referer is given first but is stored after Cookie: the order in the file doesn't follow the
  // order of insertion here.
  m.headers = std::make_shared<const StringMap>(
      StringMap{{"Referer", "https://example.test/"}, {"Cookie", "k=v"}});
  m.expectedHash = "ABC123";
  m.checksum = ChecksumResult{"aa", "bb", "cc", false};
  m.contentType = "application/zip";
  m.server = "nginx";
  m.etag = "\"v1\"";
  m.lastModified = "Tue, 01 Jan 2030 00:00:00 GMT";
  // The task goes in as Running, yet the stored form says "paused". The segments keep their own
  // streaming and retrying states.
  m.status = TaskStatus::Running;
  m.createdAt = 1700000000;
  m.dynamicSplits = 1;
  m.downloaded = 1024;
  m.peakSpeedBps = 5000;
  // The numbers agree with the fields above: the ranges 0-2047 and 2048-4095 cover totalSize 4096,
  // and the progress 512 - 0 plus 2560 - 2048 gives downloaded 1024. Keep them consistent when
  // changing either side.
  m.segments = {{1, 0, 512, 2047, 0, SegmentStatus::Streaming, 0, 0},
                {2, 2048, 2560, 4095, 0, SegmentStatus::Retrying, 2, 1}};
  m.logs = {{"09:41:07.042", "info", "[프로빙] 시작"}, {"09:41:08.000", "split", "<b>&"}};
  return m;
}

// The task gets a default TaskContext and is not started; the tests only export or save it.
std::shared_ptr<DownloadTask> taskOf(const PersistedTaskMeta& m) {
  return std::make_shared<DownloadTask>(m, TaskContext{});
}

constexpr std::string_view kStoredForm = R"({
  "id": "0123456789abcdef",
  "url": "https://example.test/a.zip?x=1\u0026y=\u003c2\u003e",
  "finalUrl": "https://cdn.example.test/a.zip",
  "fileName": "a.zip",
  "saveDir": "/downloads/Compressed",
  "targetPath": "/downloads/Compressed/a.zip",
  "partPath": "/downloads/Compressed/a.zip.korvan.part",
  "category": "compressed",
  "totalSize": 4096,
  "downloaded": 1024,
  "acceptRanges": true,
  "maxConnections": 4,
  "headers": {
    "Cookie": "k=v",
    "Referer": "https://example.test/"
  },
  "expectedHash": "ABC123",
  "checksum": {
    "sha256": "aa",
    "md5": "bb",
    "sha1": "cc",
    "verified": false
  },
  "contentType": "application/zip",
  "server": "nginx",
  "etag": "\"v1\"",
  "lastModified": "Tue, 01 Jan 2030 00:00:00 GMT",
  "status": "paused",
  "errorMessage": "",
  "createdAt": 1700000000,
  "completedAt": 0,
  "dynamicSplits": 1,
  "peakSpeedBps": 5000,
  "segments": [
    {
      "id": 1,
      "start": 0,
      "current": 512,
      "end": 2047,
      "speedBps": 0,
      "status": "streaming",
      "retries": 0,
      "generation": 0
    },
    {
      "id": 2,
      "start": 2048,
      "current": 2560,
      "end": 4095,
      "speedBps": 0,
      "status": "retrying",
      "retries": 2,
      "generation": 1
    }
  ],
  "logs": [
    {
      "time": "09:41:07.042",
      "level": "info",
      "message": "[프로빙] 시작"
    },
    {
      "time": "09:41:08.000",
      "level": "split",
      "message": "\u003cb\u003e\u0026"
    }
  ]
})";

TEST(StoredForm, EveryFieldIsWrittenInItsPlace) {
  EXPECT_EQ(encodeIndented(stateForm::toJson(taskOf(everyField())->ExportMeta())), kStoredForm);
}

TEST(StoredForm, TheMetadataFileHoldsTheStoredForm) {
  test::TempDir dir;
  // The folder must exist on disk, because the metadata file is written next to the download, so
  // the temporary directory stands in for the fixed path.
  auto t = taskOf(everyField(dir.path()));
  t->saveMetaFile();
  std::string expected(kStoredForm);
  // Replaces the folder in saveDir, targetPath and partPath. The search restarts from the
  // beginning each time and ends only because the temporary path doesn't itself contain the text
  // being replaced.
  for (std::size_t at; (at = expected.find("/downloads/Compressed")) != std::string::npos;) {
    expected.replace(at, std::string_view("/downloads/Compressed").size(), dir.path());
  }
  EXPECT_EQ(test::readWholeFile(dir.file("a.zip.korvan.meta")), expected);
}

TEST(StoredForm, AnEmptyTaskWritesEveryKeyAndNulls) {
  auto t = taskOf(PersistedTaskMeta{});
  // Pins how absence is written: null for headers and checksum, [] for segments and logs, and ""
  // for an empty etag, whereas an empty lastModified has no key at all.
  EXPECT_EQ(encodeCompact(stateForm::toJson(t->ExportMeta())),
            R"({"id":"","url":"","finalUrl":"","fileName":"","saveDir":"","targetPath":"",)"
            R"("partPath":"","category":"","totalSize":0,"downloaded":0,"acceptRanges":false,)"
            R"("maxConnections":0,"headers":null,"expectedHash":"","checksum":null,)"
            R"("contentType":"","server":"","etag":"","status":"queued","errorMessage":"",)"
            R"("createdAt":0,"completedAt":0,"dynamicSplits":0,"peakSpeedBps":0,"segments":[],)"
            R"("logs":[]})");
}

TEST(StoredForm, ReadingItBackGivesTheSameBytes) {
  auto json = decodeFirstValue(kStoredForm);
  ASSERT_TRUE(json);
  PersistedTaskMeta meta;
  ASSERT_TRUE(stateForm::fromJson(*json, meta));
  EXPECT_EQ(encodeIndented(stateForm::toJson(meta)), kStoredForm);
  // The second trip goes through a DownloadTask as well, so loading a stored task and exporting it
  // again must not alter it; "paused" stays "paused".
  EXPECT_EQ(encodeIndented(stateForm::toJson(taskOf(meta)->ExportMeta())), kStoredForm);
}

// The whole state file as the manager writes it: settings, then the tasks newest first.
TEST(StoredForm, TheStateFileIsWrittenByteForByte) {
  test::ManagerFixture f;
  // The fixture's manager is dropped before the file is planted, so that the one started below
  // loads this file.
  f.manager.reset();
  const std::string older = std::string(kStoredForm);
  std::string newer = older;
  // A different id and a later createdAt make this a second, newer task; all else stays equal.
  newer.replace(newer.find("0123456789abcdef"), 16, "fedcba9876543210");
  newer.replace(newer.find("1700000000"), 10, "1800000000");
  const std::string settings = R"({
    "defaultSaveDir": "/downloads",
    "defaultConnections": 12,
    "maxConcurrentTasks": 4,
    "globalSpeedLimitBps": 1048576,
    "autoCategorize": true,
    "clipboardMonitor": false,
    "browserIntercept": true,
    "soundEffects": false,
    "runOnStartup": false,
    "theme": "white",
    "language": "ja"
  })";
  ASSERT_TRUE(makeFolders(f.dir.file("config")));
  // The older task is put first, so the newest-first order expected below can't come from merely
  // keeping the input order.
  test::writeWholeFile(f.statePath(),
                       R"({"settings":)" + settings + R"(,"tasks":[)" + older + "," + newer + "]}");
  f.start();
  f.manager->saveStateNow();

  // Shifts a block one level deeper by adding the given spaces after each newline. The first line
  // is left alone, as it follows a key or spaces already written: "{\n}" with two spaces becomes
  // "{\n  }".
  auto indent = [](std::string text, const std::string& by) {
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
      text.insert(at + 1, by);
    }
    return text;
  };
  // Settings sit one level deep and tasks two, hence two and four spaces. The planted file was
  // laid out differently, so matching this shows the layout comes from the encoder.
  const std::string want = "{\n  \"settings\": " +
                           indent(R"({
  "defaultSaveDir": "/downloads",
  "defaultConnections": 12,
  "maxConcurrentTasks": 4,
  "globalSpeedLimitBps": 1048576,
  "autoCategorize": true,
  "clipboardMonitor": false,
  "browserIntercept": true,
  "soundEffects": false,
  "runOnStartup": false,
  "theme": "white",
  "language": "ja"
})",
                                  "  ") +
                           ",\n  \"tasks\": [\n    " + indent(newer, "    ") + ",\n    " +
                           indent(older, "    ") + "\n  ]\n}";
  EXPECT_EQ(test::readWholeFile(f.statePath()), want);
}

}  // namespace
}  // namespace zephyn
