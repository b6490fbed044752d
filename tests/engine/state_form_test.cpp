// The stored form of a task and the state file, pinned byte for byte: users' files on disk must
// not change when the code around them does.
#include <gtest/gtest.h>

#include "base/files.h"
#include "engine/store/state_form.h"
#include "engine/task/task.h"
#include "manager_fixture.h"

namespace zephyn {
namespace {

// A task with every stored field set, as a run leaves it while it is transferring.
std::shared_ptr<DownloadTask> everyFieldSet() {
  auto t = std::make_shared<DownloadTask>();
  t->record.id = "0123456789abcdef";
  t->record.url = "https://example.test/a.zip?x=1&y=<2>";
  t->record.finalUrl = "https://cdn.example.test/a.zip";
  t->record.fileName = "a.zip";
  t->record.saveDir = "/downloads/Compressed";
  t->record.targetPath = "/downloads/Compressed/a.zip";
  t->partPath = "/downloads/Compressed/a.zip.korvan.part";
  t->metaPath = "/downloads/Compressed/a.zip.korvan.meta";
  t->record.category = "compressed";
  t->record.totalSize = 4096;
  t->record.acceptRanges = true;
  t->record.maxConnections = 4;
  t->headers = std::make_shared<const StringMap>(
      StringMap{{"Referer", "https://example.test/"}, {"Cookie", "k=v"}});
  t->record.expectedHash = "ABC123";
  t->record.checksum = ChecksumResult{"aa", "bb", "cc", false};
  t->record.contentType = "application/zip";
  t->record.server = "nginx";
  t->record.etag = "\"v1\"";
  t->lastModified = "Tue, 01 Jan 2030 00:00:00 GMT";
  t->record.status = TaskStatus::Running;
  t->record.errorMessage = "";
  t->record.createdAt = 1700000000;
  t->record.completedAt = 0;
  t->record.dynamicSplits = 1;
  t->downloaded = 1024;
  t->peakSpeedBps = 5000;
  t->speedBps = 3000;
  t->speedHistory = {1000, 3000};
  t->segments.push_back(
      std::make_shared<SegmentState>(1, 0, 512, 2047, SegmentStatus::Streaming, 0));
  t->segments.push_back(
      std::make_shared<SegmentState>(2, 2048, 2560, 4095, SegmentStatus::Retrying, 1, 2));
  t->logs = {{"09:41:07.042", "info", "[프로빙] 시작"}, {"09:41:08.000", "split", "<b>&"}};
  return t;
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
  EXPECT_EQ(encodeIndented(stateForm::toJson(everyFieldSet()->ExportMeta())), kStoredForm);
}

TEST(StoredForm, TheMetadataFileHoldsTheStoredForm) {
  test::TempDir dir;
  auto t = everyFieldSet();
  t->metaPath = dir.file("a.zip.korvan.meta");
  t->saveMetaFile();
  EXPECT_EQ(test::readWholeFile(t->metaPath), kStoredForm);
}

TEST(StoredForm, AnEmptyTaskWritesEveryKeyAndNulls) {
  auto t = std::make_shared<DownloadTask>();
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
  EXPECT_EQ(encodeIndented(stateForm::toJson(std::make_shared<DownloadTask>(meta)->ExportMeta())),
            kStoredForm);
}

// The whole state file as the manager writes it: settings, then the tasks newest first.
TEST(StoredForm, TheStateFileIsWrittenByteForByte) {
  test::ManagerFixture f;
  f.manager.reset();
  const std::string older = std::string(kStoredForm);
  std::string newer = older;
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
  test::writeWholeFile(f.statePath(),
                       R"({"settings":)" + settings + R"(,"tasks":[)" + older + "," + newer + "]}");
  f.start();
  f.manager->saveStateNow();

  auto indent = [](std::string text, const std::string& by) {
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
      text.insert(at + 1, by);
    }
    return text;
  };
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
