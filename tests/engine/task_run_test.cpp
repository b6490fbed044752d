/*
 * Drives whole download runs against a fake HTTP server and compares what is left behind: the
 * snapshot, the files on disk, the requests sent and the statuses notified. A test sets up a
 * FakeServerDownload, bends its replies with tweak or setStall, or its stored state with rebuild,
 * then starts the task and waits for a status. Runs work on other threads, so a test waits for a
 * condition before it looks at a result. A task that was paused or has failed goes through requeue
 * before its next Start. The resume tests share pauseMidTransfer, which stops four segments at
 * known offsets, so that the ranges asked for afterwards can be compared exactly.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <thread>

#include "base/files.h"
#include "engine/digest/file_digests.h"
#include "engine/store/state_form.h"
#include "fake_server_download.h"

namespace zephyn {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpClient;
using test::FakeReply;
using test::FakeServerDownload;
using test::holdsExactly;
using test::requeue;
using test::restoreFrom;
using test::ServedResource;
using test::sha256Of;

constexpr std::int64_t MiB = 1048576;

// The plain case: 3 MiB over four segments, with no expected hash. It fixes what a finished task
// looks like, down to its log and its notifications.
TEST(TaskRunTest, SegmentedDownloadCompletesWithDigestsAndLog) {
  FakeServerDownload b(ServedResource{test::patternBytes(3 * MiB), true, "\"e1\""});
  b.task->Start();
  ASSERT_TRUE(b.waitNotified(TaskStatus::Completed));

  TaskSnapshot s = b.task->Snapshot();
  EXPECT_EQ(test::readWholeFile(s.targetPath), b.res.data);
  // Both side files must be gone once the target is in place; a leftover metadata file would
  // describe a download that no longer needs resuming.
  EXPECT_FALSE(pathExists(s.targetPath + ".korvan.part"));
  EXPECT_FALSE(pathExists(s.targetPath + ".korvan.meta"));
  EXPECT_EQ(s.segments.size(), 4u);
  EXPECT_EQ(s.downloaded, 3 * MiB);
  EXPECT_EQ(s.progress, 100);
  EXPECT_EQ(s.etaSeconds, 0);
  EXPECT_EQ(s.speedBps, 0);
  EXPECT_EQ(s.activeWorkers, 0);
  EXPECT_GT(s.completedAt, 0);
  ASSERT_TRUE(s.checksum);
  EXPECT_EQ(s.checksum->sha256, sha256Of(b.res.data));
  // The digests are computed even though no hash was expected, but verified stays false because
  // there was nothing to compare them with.
  EXPECT_FALSE(s.checksum->verified);
  for (const auto& seg : s.segments) EXPECT_EQ(seg.status, SegmentStatus::Completed);
  EXPECT_TRUE(test::hasLog(
      s, "info", "[가속시작] 4개 병렬 세그먼트 엔진 가동 (Dynamic Work-Stealing 활성화)"));
  EXPECT_TRUE(
      test::hasLog(s, "info", "[검증] 무결성 해시(SHA-256 / MD5) 고속 스트리밍 검증 중..."));
  EXPECT_TRUE(test::hasLog(s, "info", "[SHA-256] " + s.checksum->sha256));
  EXPECT_EQ(s.logs.back().message, "[완료] 다운로드 완료! 저장 위치: " + s.targetPath);
  EXPECT_EQ(s.logs.back().level, "success");
  // The whole list is compared, so a repeated, missing or extra notification fails the test as
  // well as a wrong order.
  EXPECT_EQ(b.notifications(), (std::vector<TaskStatus>{TaskStatus::Running, TaskStatus::Verifying,
                                                        TaskStatus::Completed}));
  // The ETag is kept with its quotes, exactly as the server sent it, because a resume sends it
  // back in If-Range.
  EXPECT_EQ(b.task->Snapshot().etag, "\"e1\"");
}

// The length of the expected hash picks the digest named in the error: 32 digits name MD5, 40 name
// SHA-1, and both 64 and 128 name SHA-256. A mismatch fails the task but leaves the file at its
// target.
TEST(TaskRunTest, ExpectedHashDecidesBetweenCompletedAndError) {
  const std::string data = test::patternBytes(100000);
  const std::string sha = sha256Of(data);
  struct Case {
    std::string expected;
    TaskStatus status;
    std::string log;  // the last line
  };
  for (const Case& c : {
           // The upper-case form of the right digest must match, so the comparison ignores the
           // case of the hex digits.
           Case{toUpper(sha), TaskStatus::Completed, ""},
           Case{std::string(128, 'f'), TaskStatus::Error,
                "[오류] 해시 불일치: 기대한 해시 " + std::string(128, 'f') + ", 계산된 SHA-256 " +
                    sha},
           Case{std::string(64, '0'), TaskStatus::Error,
                "[오류] 해시 불일치: 기대한 해시 " + std::string(64, '0') + ", 계산된 SHA-256 " +
                    sha},
           Case{std::string(32, 'a'), TaskStatus::Error, "MD5"},
           Case{std::string(40, 'b'), TaskStatus::Error, "SHA-1"},
       }) {
    FakeServerDownload b(ServedResource{data});
    // The expected hash is part of the stored form, so the task is rebuilt from an edited one
    // before it starts.
    b.rebuild([&](PersistedTaskMeta& m) { m.expectedHash = c.expected; });
    b.task->Start();
    ASSERT_TRUE(b.waitNotified(c.status)) << c.expected;
    TaskSnapshot s = b.task->Snapshot();
    ASSERT_TRUE(s.checksum);
    EXPECT_EQ(s.checksum->sha256, sha);
    EXPECT_EQ(s.checksum->verified, c.status == TaskStatus::Completed) << c.expected;
    // Either way the file is at its target, whole, with nothing beside it.
    EXPECT_TRUE(holdsExactly(s.targetPath, data));
    EXPECT_FALSE(pathExists(s.targetPath + ".korvan.part"));
    EXPECT_FALSE(pathExists(s.targetPath + ".korvan.meta"));
    if (c.status == TaskStatus::Completed) {
      EXPECT_TRUE(test::hasLog(
          s, "success", "[검증완료] 해시 일치 검증 성공! SHA-256: " + sha.substr(0, 16) + "..."));
      continue;
    }
    EXPECT_EQ(s.logs.back().level, "error");
    // The error message and the last log line carry the same text; the log merely puts its tag in
    // front.
    EXPECT_EQ("[오류] " + s.errorMessage, s.logs.back().message);
    EXPECT_TRUE(s.errorMessage.starts_with("해시 불일치: 기대한 해시 " + c.expected + ", 계산된 "))
        << s.errorMessage;
    // A log value that starts with a bracket is the complete expected line. Otherwise it is the
    // name of a digest, whose computed value is taken from the snapshot.
    if (c.log.starts_with("[")) {
      EXPECT_EQ(s.logs.back().message, c.log);
    } else {
      const std::string computed = c.log == "MD5" ? s.checksum->md5 : s.checksum->sha1;
      EXPECT_TRUE(s.errorMessage.ends_with(", 계산된 " + c.log + " " + computed)) << s.errorMessage;
    }
    EXPECT_EQ(
        b.notifications(),
        (std::vector<TaskStatus>{TaskStatus::Running, TaskStatus::Verifying, TaskStatus::Error}));
    // A resume checks the same file again, without fetching it.
    const int requests = b.client->requestCount();
    requeue(*b.task);
    b.task->Start();
    // Error was already notified by the first run, so waiting for that status would not show that
    // the second run has ended. The count does: Running, Verifying and Error from each of two runs
    // make six.
    ASSERT_TRUE(test::waitFor([&] { return b.notifications().size() == 6; }));
    EXPECT_EQ(b.task->status(), TaskStatus::Error);
    // An unchanged request count shows that the second run went straight to checking the finished
    // file.
    EXPECT_EQ(b.client->requestCount(), requests);
    EXPECT_TRUE(holdsExactly(s.targetPath, data));
  }
}

// Two connections share 8 MiB, and the one that finishes first must cut the range of the slow one
// instead of going idle.
TEST(TaskRunTest, IdleWorkerTakesOverHalfOfALaggingSegment) {
  FakeServerDownload b(ServedResource{test::patternBytes(8 * MiB, 4)}, {.maxConnections = 2});
  // The first segment's first request crawls until someone has cut its range.
  b.tweak = [&](FakeReply reply, const HttpRequest& r, int) -> Result<FakeReply> {
    // This picks out the request that starts at byte 0. The range cut from that segment starts
    // further on, so its own request is served at full speed.
    if (r.headers.get("Range").value_or("").starts_with("bytes=0-")) {
      auto task = b.task;
      reply.beforeRead = [task](std::size_t delivered) {
        // The first 64 KiB pass freely, so the segment is visibly under way when it is cut. The
        // wait ends after 10 s at the latest; the split check below then fails instead of the test
        // hanging.
        if (delivered >= 65536) {
          test::waitFor([&] { return task->Snapshot().dynamicSplits > 0; }, 10s);
        }
      };
    }
    return reply;
  };
  b.task->Start();
  ASSERT_TRUE(b.waitNotified(TaskStatus::Completed));
  TaskSnapshot s = b.task->Snapshot();
  EXPECT_GE(s.dynamicSplits, 1);
  ASSERT_GE(s.segments.size(), 3u);
  // Segments 1 and 2 come from the initial plan, so index 2 is the first one made by a split, and
  // its generation is 1 for that reason.
  EXPECT_EQ(s.segments[2].generation, 1);
  EXPECT_TRUE(test::hasLog(s, "split", "[동적분할] 세그먼트 #3 생성 (세그먼트 #1의 남은 "));
  EXPECT_EQ(test::readWholeFile(s.targetPath), b.res.data);
}

// A task runs as one stream both when the size is unknown, although the server has ranges, and
// when the server has no ranges, although the size is known.
TEST(TaskRunTest, SingleStreamTasksComplete) {
  struct Case {
    std::string name;
    std::int64_t size;
    bool ranges;
  };
  for (const Case& c : {Case{"unknown size", -1, true}, Case{"no range support", 700000, false}}) {
    FakeServerDownload b(ServedResource{test::patternBytes(700000, 2), c.ranges},
                         {.totalSize = c.size, .acceptRanges = c.ranges});
    // The connection breaks once halfway.
    b.tweak = [](FakeReply reply, const HttpRequest&, int index) -> Result<FakeReply> {
      // Request 0 breaks after 350000 of the 700000 bytes; the request that follows it runs to the
      // end.
      if (index == 0) reply.failAfter = 350000;
      return reply;
    };
    b.task->Start();
    ASSERT_TRUE(b.waitNotified(TaskStatus::Completed)) << c.name;
    TaskSnapshot s = b.task->Snapshot();
    EXPECT_EQ(test::readWholeFile(s.targetPath), b.res.data) << c.name;
    // In the first case the task began with a size of -1, so the real size can be known only once
    // the stream has ended.
    EXPECT_EQ(s.totalSize, 700000) << c.name;
    // The bytes of the broken attempt must not be counted twice: 350000 plus a full second fetch
    // would give 1050000.
    EXPECT_EQ(s.downloaded, 700000) << c.name;
    EXPECT_EQ(s.progress, 100) << c.name;
    ASSERT_EQ(s.segments.size(), 1u);
    // Exactly two requests are made, the one that broke and the one that replaced it.
    EXPECT_EQ(b.client->ranges(), (std::vector<std::string>{"", ""})) << c.name;
  }
}

// One segment that keeps failing must not cut the others short: they finish first, and only then
// does the task report the error.
TEST(TaskRunTest, SegmentOutOfRetriesFailsTheTaskAfterTheOthersEnd) {
  FakeServerDownload b(ServedResource{test::patternBytes(4 * MiB)});
  b.tweak = [](FakeReply reply, const HttpRequest& r, int) -> Result<FakeReply> {
    // The third segment of 4 MiB starts at 2097152, and its request starts 4096 bytes lower, at
    // 2093056. No bytes ever arrive for it, so its retries ask for the same range and meet the
    // same 503.
    if (r.headers.get("Range") == "bytes=2093056-3145727") return FakeReply{503};
    return reply;
  };
  b.task->Start();
  ASSERT_TRUE(b.waitNotified(TaskStatus::Error));
  TaskSnapshot s = b.task->Snapshot();
  const std::string message = "세그먼트 다운로드 오류: 세그먼트 #3 최대 재시도 초과: HTTP 503";
  EXPECT_EQ(s.errorMessage, message);
  EXPECT_EQ(s.logs.back().message, "[오류] " + message);
  // Segment numbers in messages start at 1, so segment #3 is at index 2.
  EXPECT_EQ(s.segments[2].status, SegmentStatus::Error);
  for (int i : {0, 1, 3}) EXPECT_EQ(s.segments[i].status, SegmentStatus::Completed);
  EXPECT_EQ(s.activeWorkers, 0);
  // The part file stays and nothing appears at the target, so an incomplete download cannot be
  // taken for a finished one.
  EXPECT_TRUE(pathExists(s.targetPath + ".korvan.part"));
  EXPECT_FALSE(pathExists(s.targetPath));
  // The metadata file keeps the offsets for a resume.
  auto meta = decodeFirstValue(test::readWholeFile(s.targetPath + ".korvan.meta"));
  ASSERT_TRUE(meta);
  PersistedTaskMeta m;
  ASSERT_TRUE(stateForm::fromJson(*meta, m));
  EXPECT_EQ(m.status, TaskStatus::Error);
  EXPECT_EQ(m.segments.size(), 4u);
  EXPECT_EQ(b.notifications(), (std::vector<TaskStatus>{TaskStatus::Running, TaskStatus::Error}));
}

// Pauses a 4-segment task once every segment has 200000 bytes in.
void pauseMidTransfer(FakeServerDownload& b) {
  // The stall holds the replies at 200000 bytes, which makes the saved offsets exact numbers and
  // not a matter of timing.
  b.setStall(200000);
  b.task->Start();
  ASSERT_TRUE(test::waitFor([&] { return b.allSegmentsStalled(200000); }));
  b.task->Pause();
  ASSERT_EQ(test::statusOf(*b.task), TaskStatus::Paused);
  // Pause can return at its time limit while workers are still inside a request. They must be gone
  // before the stall is lifted, or a late one could read on past 200000 bytes.
  ASSERT_TRUE(test::waitFor([&] { return b.task->activeWorkers() == 0; }));
  b.setStall(std::nullopt);
}

// The ranges asked for since request `from`, in order of offset (workers ask concurrently).
std::vector<std::string> rangesAfter(FakeHttpClient& client, std::size_t from) {
  // The list holds one entry per request, so a request count taken earlier serves as the index of
  // the first new one.
  auto all = client.ranges();
  std::vector<std::string> out(all.begin() + static_cast<long>(from), all.end());
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    // Shorter strings come first, which puts offsets in numeric order. Plain text order would
    // place "bytes=1244480-" before "bytes=195904-".
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  return out;
}

// Each from 4 KiB below its saved offset: those bytes are compared with the part file.
const std::vector<std::string> kResumedRanges = {"bytes=195904-1048575", "bytes=1244480-2097151",
                                                 "bytes=2293056-3145727", "bytes=3341632-4194303"};

// A resume must continue where the segments stopped, with one request for each and no byte counted
// twice.
TEST(TaskRunTest, PauseAndResumeContinueAtTheSavedOffsets) {
  FakeServerDownload b(ServedResource{test::patternBytes(4 * MiB, 11)});
  pauseMidTransfer(b);
  TaskSnapshot paused = b.task->Snapshot();
  // Four segments with 200000 bytes each.
  EXPECT_EQ(paused.downloaded, 800000);
  EXPECT_EQ(paused.speedBps, 0);
  for (const auto& seg : paused.segments) EXPECT_EQ(seg.status, SegmentStatus::Paused);
  EXPECT_EQ(paused.logs.back().message,
            "[일시정지] 다운로드가 일시정지되었습니다. (세그먼트 오프셋 안전 저장됨)");
  EXPECT_TRUE(pathExists(paused.targetPath + ".korvan.meta"));

  // Taken after the pause, so that the comparison below sees just the requests of the resumed run.
  const std::size_t before = b.client->requests().size();
  requeue(*b.task);
  b.task->Start();
  ASSERT_TRUE(b.waitNotified(TaskStatus::Completed));
  // The second segment, for example, starts at 1048576 and was saved at 1248576; 4096 bytes less
  // is 1244480, where its new request starts.
  EXPECT_EQ(rangesAfter(*b.client, before), kResumedRanges);
  EXPECT_EQ(test::readWholeFile(b.target()), b.res.data);
  // The four overlaps of 4096 bytes are fetched again for comparison but are not added to the
  // count, which would otherwise exceed the file by 16384.
  EXPECT_EQ(b.task->Snapshot().downloaded, 4 * MiB);
}

// The same resume, but through a second task object built from the exported form, as after a
// restart.
TEST(TaskRunTest, TaskRebuiltFromItsStoredFormContinues) {
  FakeServerDownload b(ServedResource{test::patternBytes(4 * MiB, 12), true, "\"v1\""});
  pauseMidTransfer(b);
  const std::size_t before = b.client->requests().size();
  auto restored = restoreFrom(b.task->ExportMeta(), b.client);
  // The old task goes before the new one starts, since both use the same part and metadata files.
  // The client is shared, so the request count goes on from before.
  b.task.reset();
  requeue(*restored);
  restored->Start();
  ASSERT_TRUE(test::waitForStatus(*restored, TaskStatus::Completed));
  EXPECT_EQ(rangesAfter(*b.client, before), kResumedRanges);
  // If-Range makes the server send the rest only if the file still has this ETag, so parts of two
  // different versions are not joined.
  EXPECT_EQ(b.client->requests().back().headers.get("If-Range"), "\"v1\"");
  EXPECT_EQ(test::readWholeFile(restored->Snapshot().targetPath), b.res.data);
}

// A stored plan with fewer open ranges than connections must still occupy all the connections, by
// splitting at the start of the run.
TEST(TaskRunTest, ResumeWithOneRangeLeftRunsOnAllItsConnections) {
  constexpr std::int64_t kHalf = 16 * MiB;
  FakeServerDownload b(ServedResource{test::patternBytes(2 * kHalf, 15)}, {.maxConnections = 8});
  // A stored run that holds the first half: one range is left for eight connections.
  const std::string part = b.task->partPath();
  // The part file must really hold the first half, because saved offsets beyond its end are not
  // believed.
  ASSERT_TRUE(writeFile(part, std::string_view(b.res.data).substr(0, kHalf)));
  b.rebuild([&](PersistedTaskMeta& m) {
    // Current is the next byte to fetch, so the first segment, with current one past its end, has
    // nothing left although it is stored as paused. The second has its whole 16 MiB to go.
    m.segments = {{1, 0, kHalf, kHalf - 1, 0, SegmentStatus::Paused, 0, 0},
                  {2, kHalf, kHalf, 2 * kHalf - 1, 0, SegmentStatus::Paused, 0, 0}};
    m.downloaded = kHalf;
  });
  // Every reply waits until the spare connections have cut the ranges, so that none of them
  // runs out of work before the last spare worker asks for its half.
  b.tweak = [&](FakeReply reply, const HttpRequest&, int) -> Result<FakeReply> {
    auto task = b.task;
    // The flag belongs to one reply, which waits a single time. If the splits do not come, a reply
    // loses 10 s once and not again at each read.
    reply.beforeRead = [task, waited = false](std::size_t delivered) mutable {
      if (delivered >= 65536 && !waited) {
        waited = true;
        // One worker takes the open range and seven are left over, which makes seven cuts.
        test::waitFor([&] { return task->Snapshot().dynamicSplits >= 7; }, 10s);
      }
    };
    return reply;
  };
  b.task->Start();
  ASSERT_TRUE(b.waitNotified(TaskStatus::Completed));
  TaskSnapshot s = b.task->Snapshot();
  // Each of the seven spare workers took half of a range.
  EXPECT_GE(s.dynamicSplits, 7);
  // Two segments were stored, and each split adds exactly one.
  EXPECT_EQ(s.segments.size(), static_cast<std::size_t>(s.dynamicSplits) + 2);
  // A finished segment has its next offset past its last byte; this also holds for ranges whose
  // end was moved by a cut.
  for (const auto& seg : s.segments) EXPECT_GT(seg.current, seg.end) << seg.id;
  EXPECT_EQ(test::readWholeFile(s.targetPath), b.res.data);
}

// Saved offsets count only as far as the part file bears them out. A cut at 1300000 keeps the
// bytes of the first two segments, which end at 200000 and 1248576, and loses those of the last
// two. Continuing at the saved offsets would leave zeros in the gaps.
TEST(TaskRunTest, PartFileThatLostBytesIsNotTrusted) {
  struct Case {
    std::string name;
    std::function<void(const std::string& part)> damage;
  };
  for (const Case& c : std::vector<Case>{
           {"missing", [](const std::string& p) { removeFileQuietly(p); }},
           {"shortened",
            [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 1300000), 0); }},
       }) {
    FakeServerDownload b(ServedResource{test::patternBytes(4 * MiB, 13)});
    pauseMidTransfer(b);
    c.damage(b.task->Snapshot().targetPath + ".korvan.part");
    requeue(*b.task);
    b.task->Start();
    ASSERT_TRUE(b.waitNotified(TaskStatus::Completed)) << c.name;
    EXPECT_EQ(test::readWholeFile(b.target()), b.res.data) << c.name;
  }
}

// A task stopped during verification has its file at the target and no part file. Its next run
// must verify that file and not take the missing part file for lost data.
TEST(TaskRunTest, TaskSavedWhileVerifyingKeepsItsFinishedFile) {
  FakeServerDownload b(ServedResource{test::patternBytes(2 * MiB, 14)});
  b.task->Start();
  ASSERT_TRUE(b.waitNotified(TaskStatus::Completed));
  // As stored during verification: "paused", every segment complete, no part file.
  PersistedTaskMeta m = b.task->ExportMeta();
  // An export stores Verifying as Paused, and the checksum is not there yet at that point; both
  // edits recreate this from a completed task.
  m.status = TaskStatus::Paused;
  m.checksum.reset();
  const std::size_t before = b.client->requests().size();
  auto restored = restoreFrom(m, b.client);
  requeue(*restored);
  restored->Start();
  ASSERT_TRUE(test::waitForStatus(*restored, TaskStatus::Completed));
  TaskSnapshot s = restored->Snapshot();
  EXPECT_EQ(test::readWholeFile(s.targetPath), b.res.data);
  ASSERT_TRUE(s.checksum);
  EXPECT_EQ(s.checksum->sha256, sha256Of(b.res.data));
  // No new request at all: the file on disk was enough.
  EXPECT_EQ(b.client->requests().size(), before);
  EXPECT_FALSE(pathExists(s.targetPath + ".korvan.part"));
}

// The task plans segments, and the server answers range requests with the whole file. The run has
// to drop its plan, note that ranges do not work and fetch everything again as one stream.
TEST(TaskRunTest, ServerIgnoringRangesIsFetchedAsOneStreamFromTheStart) {
  ServedResource res{test::patternBytes(2 * MiB, 15)};
  res.ranges = false;
  FakeServerDownload b(res);  // the task believes in ranges
  b.task->Start();
  ASSERT_TRUE(b.waitNotified(TaskStatus::Completed));
  TaskSnapshot s = b.task->Snapshot();
  EXPECT_EQ(test::readWholeFile(s.targetPath), b.res.data);
  EXPECT_FALSE(s.acceptRanges);
  ASSERT_EQ(s.segments.size(), 1u);
  // What the abandoned segments received must not remain in the count.
  EXPECT_EQ(s.downloaded, 2 * MiB);
  EXPECT_EQ(b.client->requests().back().headers.get("Range"), std::nullopt);
}

// Two tasks in one folder want the same file name at the same time. The shared claims must give
// them different paths, and a resume must keep to the path first chosen.
TEST(TaskRunTest, TwoTasksWithTheSameNameGetTheirOwnFiles) {
  FakeServerDownload a(ServedResource{test::patternBytes(MiB, 21)});
  FakeServerDownload other(ServedResource{test::patternBytes(MiB, 22)});
  auto claims = std::make_shared<TargetPathClaims>();
  for (FakeServerDownload* bench : {&a, &other}) {
    bench->rebuild(
        [&](PersistedTaskMeta& m) {
          // Both save into the first bench's folder, and the cleared paths make each run choose
          // its own target there.
          m.saveDir = a.dir.path();
          m.targetPath.clear();
          m.partPath.clear();
          if (bench == &other) m.id = "ffeeddccbbaa9988";
        },
        [&](TaskContext& c) { c.pathClaims = claims; });
  }
  // Read after the rebuild, which replaces the task held by the bench.
  auto second = other.task;
  a.setStall(1000);
  other.setStall(1000);
  a.task->Start();
  second->Start();
  // Both must be in mid-transfer together; had one finished first, the other would have met a
  // complete file and not a competing download.
  ASSERT_TRUE(
      test::waitFor([&] { return a.allSegmentsStalled(1000) && other.allSegmentsStalled(1000); }));
  a.setStall(std::nullopt);
  other.setStall(std::nullopt);
  a.task->Pause();
  second->Pause();
  requeue(*a.task);
  requeue(*second);
  a.task->Start();
  second->Start();
  ASSERT_TRUE(a.waitNotified(TaskStatus::Completed));
  ASSERT_TRUE(other.waitNotified(TaskStatus::Completed));
  const std::string pa = a.task->Snapshot().targetPath;
  const std::string pb = second->Snapshot().targetPath;
  EXPECT_NE(pa, pb);
  EXPECT_EQ(test::readWholeFile(pa), a.res.data);
  EXPECT_EQ(test::readWholeFile(pb), other.res.data);
}

// With no run to stop, Pause itself has to set the status, write the metadata file and notify.
TEST(TaskRunTest, PausingAQueuedTaskLogsSavesAndNotifies) {
  FakeServerDownload b(ServedResource{test::patternBytes(1000)});
  b.task->Pause();
  EXPECT_EQ(test::statusOf(*b.task), TaskStatus::Paused);
  EXPECT_EQ(b.task->Snapshot().logs.back().level, "warn");
  EXPECT_TRUE(pathExists(b.task->metaPath()));
  EXPECT_EQ(b.notifications(), (std::vector<TaskStatus>{TaskStatus::Paused}));
  // Pausing again does nothing.
  b.task->Pause();
  EXPECT_EQ(b.notifications().size(), 1u);
}

// Without ranges the saved bytes are of no use to the next run, so the log must not promise that
// it will continue.
TEST(TaskRunTest, PausingWithoutRangeSupportSaysTheNextRunStartsOver) {
  ServedResource res{test::patternBytes(MiB, 32)};
  res.ranges = false;
  FakeServerDownload b(res, {.acceptRanges = false});
  b.setStall(100000);
  b.task->Start();
  // A single stream feeds the count, so it stops exactly at the stall.
  ASSERT_TRUE(test::waitFor([&] { return b.task->downloadedBytes() == 100000; }));
  b.task->Pause();
  EXPECT_EQ(b.task->Snapshot().logs.back().message,
            "[일시정지] 다운로드가 일시정지되었습니다. (이 서버는 이어받기를 지원하지 않아 다시 "
            "시작하면 처음부터 받습니다)");
}

// When the probe changes the file name, the metadata file under the old name must go. A part file
// there goes only if it is the task's own; another's must survive.
TEST(TaskRunTest, ANameFromTheProbeLeavesNothingUnderTheOldName) {
  struct Case {
    std::string name;
    std::string partBytes;  // at the old part path; nullopt-like "-": none
    bool partRemoved;
  };
  for (const Case& c : {Case{"an empty part file of its own", "", true},
                        Case{"someone else's part file", "not ours", false}}) {
    FakeServerDownload b(ServedResource{test::patternBytes(300000, 33)},
                         {.fileName = "download_1234.bin"});
    // The run probes, and the probe names the file.
    b.rebuild([](PersistedTaskMeta& m) { m.totalSize = 0; });
    const std::string oldTarget = b.task->Snapshot().targetPath;
    b.task->Pause();  // a queued task's pause writes its metadata file
    ASSERT_TRUE(pathExists(oldTarget + ".korvan.meta"));
    test::writeWholeFile(oldTarget + ".korvan.part", c.partBytes);
    requeue(*b.task);
    b.task->Start();
    ASSERT_TRUE(b.waitNotified(TaskStatus::Completed)) << c.name;
    EXPECT_EQ(b.target(), b.dir.file("file.bin")) << c.name;
    EXPECT_FALSE(pathExists(oldTarget + ".korvan.meta")) << c.name;
    // The second case compares against the presence of foreign content: deleting it would destroy
    // data the task did not write.
    EXPECT_EQ(pathExists(oldTarget + ".korvan.part"), !c.partRemoved) << c.name;
    EXPECT_TRUE(holdsExactly(b.target(), b.res.data)) << c.name;
  }
}

// Pause gives up waiting after 50 ms here, so a second Start can come while the first run is still
// alive. The new run must hold back, or both would work on the same part file.
TEST(TaskRunTest, NextRunWaitsForARunThatOutlivedItsPause) {
  // The server holds the first run's requests and ignores the cancellation.
  FakeServerDownload b(ServedResource{test::patternBytes(MiB, 31)}, {.maxConnections = 1});
  b.rebuild({}, [](TaskContext& c) { c.timings.pauseWaitLimit = 50ms; });
  std::atomic<bool> release{false};
  b.tweak = [&](FakeReply reply, const HttpRequest&, int index) -> Result<FakeReply> {
    if (index == 0) {
      // The first request ends only on release and then fails, which is how the first run finally
      // comes to its end.
      test::waitFor([&] { return release.load(); }, 20s);
      return failure("connection reset by peer");
    }
    return reply;
  };
  b.task->Start();
  ASSERT_TRUE(test::waitFor([&] { return b.client->requestCount() == 1; }));
  b.task->Pause();  // returns after its time limit; the run is still inside the request
  EXPECT_EQ(test::statusOf(*b.task), TaskStatus::Paused);
  requeue(*b.task);
  b.task->Start();
  // Gives the second run time to send a request if it wrongly did not wait; the count below would
  // then be 2.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(test::statusOf(*b.task), TaskStatus::Probing);
  EXPECT_EQ(b.client->requestCount(), 1);
  release = true;
  ASSERT_TRUE(b.waitNotified(TaskStatus::Completed));
  EXPECT_EQ(test::readWholeFile(b.target()), b.res.data);
}

// A run must not outlive its task's memory, whether the task is held by shared pointers or by a
// single owner.
TEST(TaskRunTest, LastReferenceMayGoWhileTheRunIsUnderWay) {
  // Dropped by the test while the run works: the run's own thread ends the task.
  {
    FakeServerDownload b(ServedResource{test::patternBytes(MiB, 41)});
    std::atomic<bool> release{false};
    b.tweak = [&](FakeReply reply, const HttpRequest&, int) -> Result<FakeReply> {
      reply.beforeRead = [&](std::size_t) { test::waitFor([&] { return release.load(); }, 20s); };
      return reply;
    };
    std::weak_ptr<DownloadTask> weak = b.task;
    b.task->Start();
    ASSERT_TRUE(test::waitFor([&] { return b.client->requestCount() > 0; }));
    b.task.reset();
    // The run holds its own reference, so the task is still there although the test has dropped
    // its last one.
    EXPECT_FALSE(weak.expired());
    release = true;
    EXPECT_TRUE(test::waitFor([&] { return weak.expired(); }));
  }
  // Not shared at all: the destructor stops the run and waits for it.
  {
    FakeServerDownload b(ServedResource{test::patternBytes(MiB, 42)});
    b.setStall(1000);
    auto owned = std::make_unique<DownloadTask>(
        test::freshTask(b.dir.path(), {.fileName = "single.bin", .totalSize = MiB}),
        test::testContext(b.client));
    owned->Start();
    ASSERT_TRUE(test::waitFor([&] { return b.client->requestCount() > 0; }));
    // Returning from here is the check: the reply is stalled at 1000 bytes, so a destructor that
    // waited without stopping the run would hang.
    owned.reset();
  }
}

TEST(TaskRunTest, LimitedDownloadRunsNearTheLimit) {
  constexpr std::int64_t kLimit = 4000000;
  FakeServerDownload b(ServedResource{test::patternBytes(6000000, 51)});
  auto limiter = NewRateLimiter(kLimit, systemClock());
  // The limiter runs on the system clock, so this test measures real time.
  b.rebuild({}, [&](TaskContext& c) { c.globalLimiter = limiter; });
  const auto start = std::chrono::steady_clock::now();
  b.task->Start();
  ASSERT_TRUE(b.waitNotified(TaskStatus::Completed));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The bucket starts empty: 6 MB at 4 MB/s take about 1.5 s.
  EXPECT_GT(seconds, 1.0);
  // The upper limit is wide to allow for slow machines; it catches a limiter that nearly stops the
  // transfer, not one that is slightly off.
  EXPECT_LT(seconds, 15.0);
  EXPECT_EQ(test::readWholeFile(b.target()), b.res.data);
}

}  // namespace
}  // namespace zephyn
