// The API's JSON, message by message: the keys, their order and what is left out. The stored
// form on disk has encoders of its own (tests/engine/state_form_test.cpp).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/hardware_profile.h"
#include "engine/manager.h"
#include "engine/probe.h"
#include "engine/sniffer.h"
#include "engine/task/task.h"
#include "server/wire/create_task.h"
#include "server/wire/global_snapshot.h"
#include "server/wire/probe.h"
#include "server/wire/settings.h"
#include "server/wire/task_snapshot.h"

namespace zephyn {
namespace {

// The ULL keeps the arithmetic in 64 bits: 16 * GiB is 17,179,869,184, which would not fit in 32.
constexpr std::uint64_t GiB = 1ULL << 30;

// A snapshot as a task of that status and size shows it.
TaskSnapshot snapshotOf(TaskStatus status, std::int64_t total, std::int64_t done) {
  TaskSnapshot s;
  s.id = "0123456789abcdef";
  s.status = status;
  s.totalSize = total;
  s.downloaded = done;
  return s;
}

// Keys are gathered by walking the Json in its own order and compared as one vector, so a missing,
// added or moved key fails the test. This relies on Json keeping insertion order: sorted keys
// would put availRamBytes ahead of cpuName.
TEST(HardwareProfile, JsonUsesTheApiKeysInFieldOrder) {
  Json j = wire::toJson(profileFromFacts({8, 16 * GiB, "Intel Core"}));
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"cpuName", "logicalCores", "totalRamBytes",
                                            "availRamBytes", "totalRamGB", "tierLabel",
                                            "recommendedConnections", "recommendedConcurrent",
                                            "maxRecommendedConns", "recommendationReason"}));
  // A gigabyte here is 2^30 bytes, so 16 * GiB gives exactly 16.0; dividing by 10^9 would give
  // about 17.18.
  EXPECT_EQ(j["totalRamGB"], 16.0);
  // The two sizes differ so that swapping free and total bytes would show in the text.
  EXPECT_EQ(encodeCompact(wire::toJson(DiskSpaceInfo{5, 9, "/"})),
            R"({"freeBytes":5,"totalBytes":9,"drive":"/"})");
}

TEST(ProbeJson, WritesFieldsInOrder) {
  // Only two fields are set, yet all twelve keys are expected below. A probe result keeps the keys
  // of fields left at their defaults, unlike a task snapshot, which drops its empty optional ones.
  ProbeResult r;
  r.finalUrl = "http://h/f";
  r.totalSize = 10;
  Json j = wire::toJson(r);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"finalUrl", "fileName", "totalSize", "acceptRanges",
                                            "contentType", "etag", "lastModified", "server",
                                            "category", "statusMessage", "recommendedThreads",
                                            "recommendationNote"}));
  EXPECT_EQ(j["totalSize"], 10);
  EXPECT_EQ(j["acceptRanges"], false);
}

TEST(Settings, JsonKeysInFieldOrder) {
  // Only the key names and their order are compared, so changing a default value does not break
  // this test, while adding a setting does until it is listed in `want` at its place.
  Json j = wire::toJson(Settings{});
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> want = {"defaultSaveDir",
                                         "defaultConnections",
                                         "maxConcurrentTasks",
                                         "globalSpeedLimitBps",
                                         "autoCategorize",
                                         "clipboardMonitor",
                                         "browserIntercept",
                                         "soundEffects",
                                         "runOnStartup",
                                         "theme",
                                         "language"};
  EXPECT_EQ(keys, want);
}

TEST(SniffedLink, WritesItsKeysInFieldOrder) {
  // Filled by position, so reordering the members of SniffedLink changes which key each value
  // lands under and fails the comparison.
  SniffedLink link{"http://h/a.zip", "a.zip", "zip", "compressed", "a.zip"};
  EXPECT_EQ(encodeCompact(wire::toJson(link)),
            R"({"url":"http://h/a.zip","fileName":"a.zip","extension":"zip",)"
            R"("category":"compressed","label":"a.zip"})");
}

// Works in two passes over one snapshot: first with the optional fields unset, when their keys
// must be absent, then with three of them set, when the values must appear.
TEST(TaskSnapshot, JsonOmitsEmptyOptionalKeysAndNeverWritesNullLists) {
  TaskSnapshot t = snapshotOf(TaskStatus::Queued, 0, 0);
  Json j = wire::toJson(t);
  for (const char* key : {"errorMessage", "expectedHash", "checksum", "completedAt"}) {
    // One assertion serves four keys, so the key is streamed to tell which one failed.
    EXPECT_FALSE(j.contains(key)) << key;
  }
  // An empty list has to arrive as [], neither null nor missing, so that a client can loop over it
  // without a check.
  EXPECT_EQ(j["speedHistory"], Json::array());
  EXPECT_EQ(j["segments"], Json::array());
  EXPECT_EQ(j["logs"], Json::array());
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Only the two ends of the order are checked here; the byte-for-byte test below covers the keys
  // between them.
  EXPECT_EQ(keys.front(), "id");
  EXPECT_EQ(keys.back(), "logs");

  t.errorMessage = "boom";
  // The third and fourth members are sha1 and verified. Empty and unset, they are left out of the
  // nested object too, which leaves just sha256 and md5.
  t.checksum = ChecksumResult{"aa", "bb", "", std::nullopt};
  t.completedAt = 5;
  j = wire::toJson(t);
  EXPECT_EQ(j["errorMessage"], "boom");
  EXPECT_EQ(j["completedAt"], 5);
  EXPECT_EQ(j["checksum"].dump(), R"({"sha256":"aa","md5":"bb"})");
}

// The API's view of a task with every key present, byte for byte.
TEST(TaskSnapshot, JsonWritesEveryKeyInItsPlace) {
  // The numbers fit together, but they are set by hand and not computed: 1024 of 4096 bytes is 25
  // percent, and the remaining 3072 bytes at 3000 per second take about 1 second.
  TaskSnapshot t = snapshotOf(TaskStatus::Running, 4096, 1024);
  t.url = "https://example.test/a.zip";
  t.finalUrl = "https://cdn.example.test/a.zip";
  t.fileName = "a.zip";
  t.saveDir = "/d";
  t.targetPath = "/d/a.zip";
  t.category = "compressed";
  // Written as 25.0 and not 25: a floating-point field keeps its decimal part in the text even
  // when it is whole.
  t.progress = 25.0;
  t.speedBps = 3000;
  t.peakSpeedBps = 5000;
  t.avgSpeedBps = 512;
  t.etaSeconds = 1;
  t.errorMessage = "boom";
  t.acceptRanges = true;
  t.maxConnections = 4;
  t.activeWorkers = 2;
  t.dynamicSplits = 1;
  t.contentType = "application/zip";
  t.server = "nginx";
  t.etag = "\"v1\"";
  t.expectedHash = "ABC";
  t.checksum = ChecksumResult{"aa", "bb", "cc", true};
  t.createdAt = 1700000000;
  t.completedAt = 1700000100;
  t.speedHistory = {1000, 3000};
  // In member order: id, start, current, end, speedBps, status, retries, generation. The end is
  // inclusive, so a 4096-byte file ends at 4095, and current 1024 means that bytes 0 to 1023 are
  // done, matching `downloaded`.
  t.segments = {{1, 0, 1024, 4095, 0, SegmentStatus::Streaming, 1, 0}};
  t.logs = {{"09:41:07.042", "warn", "<x>"}};
  EXPECT_EQ(encodeCompact(wire::toJson(t)),
            R"({"id":"0123456789abcdef","url":"https://example.test/a.zip",)"
            R"("finalUrl":"https://cdn.example.test/a.zip","fileName":"a.zip","saveDir":"/d",)"
            R"("targetPath":"/d/a.zip","category":"compressed","totalSize":4096,)"
            R"("downloaded":1024,"progress":25.0,"speedBps":3000,"peakSpeedBps":5000,)"
            R"("avgSpeedBps":512,"etaSeconds":1,"status":"running","errorMessage":"boom",)"
            R"("acceptRanges":true,"maxConnections":4,"activeWorkers":2,"dynamicSplits":1,)"
            R"("contentType":"application/zip","server":"nginx","etag":"\"v1\"",)"
            R"("expectedHash":"ABC","checksum":{"sha256":"aa","md5":"bb","sha1":"cc",)"
            R"("verified":true},"createdAt":1700000000,"completedAt":1700000100,)"
            R"("speedHistory":[1000,3000],"segments":[{"id":1,"start":0,"current":1024,)"
            R"("end":4095,"speedBps":0,"status":"streaming","retries":1,"generation":0}],)"
            R"("logs":[{"time":"09:41:07.042","level":"warn","message":"\u003cx\u003e"}]})");
}

TEST(GlobalSnapshotJson, AnEmptyEngineWritesItsKeysInOrder) {
  // A default snapshot has twelve keys. The clipboard and state error keys exist only when there
  // is something to report, whereas tasks is present even when empty.
  Json j = wire::toJson(GlobalStateSnapshot{});
  EXPECT_FALSE(j.contains("detectedClipboard"));
  EXPECT_FALSE(j.contains("stateError"));
  EXPECT_EQ(j["tasks"], Json::array());
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> want = {
      "totalSpeedBps",      "peakGlobalSpeedBps", "activeTasksCount",
      "activeWorkersCount", "globalSpeedHistory", "browserInterceptCount",
      "protocolRegistered", "extensionDir",       "hardware",
      "diskSpace",          "settings",           "tasks"};
  EXPECT_EQ(keys, want);

  GlobalStateSnapshot troubled;
  // Non-ASCII text must come through unchanged. The comparison is on the value held in the Json,
  // not on its encoded bytes.
  troubled.stateError = "[상태파일] x";
  troubled.detectedClipboard = "http://h.test/a.zip";
  j = wire::toJson(troubled);
  EXPECT_EQ(j["stateError"], "[상태파일] x");
  EXPECT_EQ(j["detectedClipboard"], "http://h.test/a.zip");
}

TEST(CreateTaskJson, ReadsTheRequestAndNothingElse) {
  // The body mixes three cases: a key in other letter case (URL), ordinary fields, and
  // machineConnections, which a client may send but which must not reach the request.
  auto json =
      decodeFirstValue(R"({"URL":"http://h.test/a.zip","fileName":"a.zip","maxConnections":3,)"
                       R"("headers":{"Referer":"r"},"autoStart":false,"machineConnections":true})");
  ASSERT_TRUE(json);
  CreateTaskRequest req;
  // ASSERT rather than EXPECT, because the checks below read fields that are only meaningful after
  // a successful parse, and one of them dereferences headers.
  ASSERT_TRUE(wire::fromJson(*json, req));
  EXPECT_EQ(req.url, "http://h.test/a.zip");  // names match without regard to letter case
  EXPECT_EQ(req.fileName, "a.zip");
  EXPECT_EQ(req.maxConnections, 3);
  EXPECT_EQ(req.headers->at("Referer"), "r");
  EXPECT_EQ(req.autoStart, false);
  EXPECT_FALSE(req.machineConnections);  // not part of the API
  CreateTaskRequest wrong;
  // A number sent as a string is not converted: "3" for maxConnections makes fromJson return
  // false.
  EXPECT_FALSE(wire::fromJson(*decodeFirstValue(R"({"maxConnections":"3"})"), wrong));
}

}  // namespace
}  // namespace zephyn
