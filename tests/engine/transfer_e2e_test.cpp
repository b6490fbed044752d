// Whole downloads over loopback with the engine's own HTTP client, against a server that
// misbehaves in the ways real ones do.
#include <gtest/gtest.h>

#include <thread>

#include "attempt_rig.h"
#include "base/files.h"
#include "support/test_http_server.h"
#include "task_fixture.h"

namespace zephyn {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t MiB = 1048576;

// A task wired to a real client, a private temporary directory and a private limiter. The order of
// the members matters: `dir` and `limiter` are built before the constructor body uses them, and
// `task` is released first, while the directory still exists.
struct Download {
  Download(test::TestHttpServer& server, const std::string& path, std::int64_t size,
           std::int64_t connections = 4) {
    // The context callback captures its own copy of the shared limiter, so it does not depend on
    // this object's address. The task and `SetLimit` calls made by a test therefore act on the
    // same limiter.
    task = test::makeTask(
        dir.path(), NewOptimizedHTTPClient(),
        {.totalSize = size,
         .maxConnections = connections,
         .url = server.url(path),
         .context = [limiter = limiter](TaskContext& c) { c.globalLimiter = limiter; }});
  }
  // Waits up to 30 seconds for the wanted status. For `Completed` the status alone is not enough:
  // the last log line must also start with "[완료]" (done), so that a test does not inspect the task
  // between the status change and its closing log entry. For another status, one log entry of any
  // text is enough.
  bool finishes(TaskStatus want = TaskStatus::Completed) {
    return test::waitFor(
        [&] {
          // Status and log are judged on one snapshot, so they belong to the same moment. The
          // check for an empty log comes before `back()`, which must not be called on an empty
          // container.
          auto s = task->Snapshot();
          return s.status == want && !s.logs.empty() &&
                 (want != TaskStatus::Completed || s.logs.back().message.starts_with("[완료]"));
        },
        30s);
  }
  std::string file() { return test::readWholeFile(task->Snapshot().targetPath); }

  test::TempDir dir;
  std::shared_ptr<RateLimiter> limiter = NewRateLimiter(0, systemClock());
  std::shared_ptr<DownloadTask> task;
};

// Each fault has to be absorbed by the run itself: the task is started once, and the result must
// equal the source byte for byte.
TEST(TransferE2ETest, SegmentedDownloadSurvivesServerFaults) {
  struct Case {
    std::string name;
    std::function<void(test::FileResource&)> fault;
  };
  for (const Case& c : std::vector<Case>{
           {"clean", [](test::FileResource&) {}},
           {"503 twice", [](test::FileResource& f) { f.failFirst(2, 503); }},
           {"connections dropped", [](test::FileResource& f) { f.dropAfter(100000, 3); }},
           {"chunked replies", [](test::FileResource& f) { f.chunked(); }},
       }) {
    // A new server for each case keeps one fault from leaking into the next. It is declared before
    // the download, so it outlives the task that talks to it.
    test::TestHttpServer server;
    const std::string data = test::patternContent(3 * MiB, 7);
    auto file = server.serveFile("/f.bin", data);
    // The fault is set before the task starts, so the very first request already meets it.
    c.fault(file);
    Download d(server, "/f.bin", 3 * MiB);
    d.task->Start();
    ASSERT_TRUE(d.finishes()) << c.name << ": " << d.task->Snapshot().errorMessage;
    EXPECT_EQ(d.file(), data) << c.name;
  }
}

// A server that ignores ranges replies from byte 0 whatever was asked. Writing such a reply at a
// later segment's offset would spoil the file, which the comparison of all 2 MiB would show. The
// task must also end with `acceptRanges` false.
TEST(TransferE2ETest, ServerThatIgnoresRangesStillGivesTheRightFile) {
  test::TestHttpServer server;
  const std::string data = test::patternContent(2 * MiB, 8);
  server.serveFile("/f.bin", data).ignoreRange();
  Download d(server, "/f.bin", 2 * MiB);
  d.task->Start();
  ASSERT_TRUE(d.finishes()) << d.task->Snapshot().errorMessage;
  EXPECT_EQ(d.file(), data);
  EXPECT_FALSE(d.task->Snapshot().acceptRanges);
}

// The server answers with a range moved by 1000 bytes. Accepting it would put good bytes in the
// wrong place, so the task must stop with the message "a response that differs from the requested
// range" and leave nothing at the target path.
TEST(TransferE2ETest, MisplacedRangeIsNeverWritten) {
  test::TestHttpServer server;
  const std::string data = test::patternContent(2 * MiB, 9);
  auto file = server.serveFile("/f.bin", data);
  file.shiftRange(1000);
  Download d(server, "/f.bin", 2 * MiB);
  d.task->Start();
  ASSERT_TRUE(d.finishes(TaskStatus::Error));
  EXPECT_NE(d.task->Snapshot().errorMessage.find("요청한 범위와 다른 응답"), std::string::npos);
  EXPECT_FALSE(pathExists(d.task->Snapshot().targetPath));
}

TEST(TransferE2ETest, PausedDownloadResumesIntact) {
  test::TestHttpServer server;
  const std::string data = test::patternContent(4 * MiB, 10);
  auto file = server.serveFile("/f.bin", data);
  file.trickle(MiB);  // per reply: about a second for the whole file
  Download d(server, "/f.bin", 4 * MiB);
  d.task->Start();
  // Pausing after more than 512 KiB of 4 MiB leaves both finished and unfinished bytes, so the
  // second run has something to keep and something to fetch.
  ASSERT_TRUE(test::waitFor([&] { return d.task->downloadedBytes() > MiB / 2; }));
  d.task->Pause();
  const std::int64_t kept = d.task->Snapshot().downloaded;
  EXPECT_GT(kept, 0);

  // Pacing is lifted so the rest comes quickly, and the request log is emptied so that the loop
  // below sees only what the resumed run asked for.
  file.trickle(0);
  server.clearRequests();
  // A paused task has to be put back in the queue before it is started again; the test insists
  // that this succeeds.
  ASSERT_TRUE(d.task->requeue());
  d.task->Start();
  ASSERT_TRUE(d.finishes()) << d.task->Snapshot().errorMessage;
  EXPECT_EQ(d.file(), data);
  // Only what was missing was fetched again (a split may cut what is left, never what is done).
  for (const auto& r : server.requestsFor("/f.bin")) {
    // Four connections over 4 MiB make 1 MiB each, so the first range of a fresh start is bytes 0
    // to 1048575. Seeing it again would mean that the first segment had thrown its progress away.
    EXPECT_NE(r.header("Range").value_or(""), "bytes=0-1048575");
  }
}

TEST(TransferE2ETest, ChangedResourceIsFetchedAgainFromTheStart) {
  test::TestHttpServer server;
  const std::string first = test::patternContent(3 * MiB, 11);
  // The new version differs in pattern and is 5000 bytes longer, 3150728 instead of 3145728. Old
  // bytes kept in the file, or an old total size, would therefore both show up below.
  const std::string second = test::patternContent(3 * MiB + 5000, 12);
  auto file = server.serveFile("/f.bin", first);
  file.trickle(MiB);
  Download d(server, "/f.bin", 3 * MiB);
  d.task->Start();
  ASSERT_TRUE(test::waitFor([&] { return d.task->downloadedBytes() > MiB / 2; }));
  d.task->Pause();

  // The swap happens while the task is paused, so the progress it holds belongs to content the
  // server no longer has. The run must drop it, log "[재시작]" (restart) as a warning and end with
  // the new size.
  file.trickle(0).newVersion(second);
  ASSERT_TRUE(d.task->requeue());
  d.task->Start();
  ASSERT_TRUE(d.finishes()) << d.task->Snapshot().errorMessage;
  EXPECT_EQ(d.file(), second);
  TaskSnapshot s = d.task->Snapshot();
  EXPECT_EQ(s.totalSize, static_cast<std::int64_t>(second.size()));
  EXPECT_TRUE(test::hasLog(s, "warn", "[재시작]"));
}

// A task created without a size learns size, range support and possibly its name from the server.
// The name "mine.bin" is kept, while "download_0a1b2c" gives way to the last part of the address,
// "report.pdf".
TEST(TransferE2ETest, TaskOfUnknownSizeIsProbedFirst) {
  struct Case {
    std::string name;      // as created
    std::string wantName;  // after the run's probe
  };
  for (const Case& c : {Case{"mine.bin", "mine.bin"}, Case{"download_0a1b2c", "report.pdf"}}) {
    test::TestHttpServer server;
    const std::string data = test::patternContent(MiB, 14);
    server.serveFile("/report.pdf", data).header("Server", "nginx-test");
    test::TempDir dir;
    auto task = test::makeTask(dir.path(), NewOptimizedHTTPClient(),
                               {.fileName = c.name,
                                .totalSize = 0,
                                .acceptRanges = false,
                                .url = server.url("/report.pdf"),
                                .stored = [](PersistedTaskMeta& m) {
                                  // With both stored paths blank, the run has to work out the
                                  // target from the final name; the `targetPath` check below
                                  // relies on that.
                                  m.targetPath.clear();
                                  m.partPath.clear();
                                }});
    task->Start();
    ASSERT_TRUE(test::waitFor(
        [&] {
          // Asking for more than three entries first keeps `back()` off an empty log and makes
          // sure that `logs[0]` and `logs[1]` exist for the checks below.
          return task->Snapshot().logs.size() > 3 &&
                 task->Snapshot().logs.back().message.starts_with("[완료]");
        },
        30s))
        << task->Snapshot().errorMessage;
    TaskSnapshot s = task->Snapshot();
    EXPECT_EQ(s.fileName, c.wantName);
    EXPECT_EQ(s.targetPath, dir.path() + "/" + c.wantName);
    EXPECT_EQ(test::readWholeFile(s.targetPath), data);
    EXPECT_EQ(s.totalSize, MiB);
    EXPECT_TRUE(s.acceptRanges);
    // The task was created with `acceptRanges` false, so more than one segment shows that the
    // probe's finding reached the planning of this same run.
    EXPECT_GT(s.segments.size(), 1u);
    EXPECT_EQ(s.logs[0].message,
              "[프로빙] 원격 서버 메타데이터 및 Range 지원 확인 중: " + server.url("/report.pdf"));
    // 1048576 bytes are shown as 1.00 MB, so the log counts a megabyte as 1024 × 1024 bytes; with
    // 1000000 it would read 1.05.
    EXPECT_EQ(s.logs[1].message,
              "[분석완료] 크기=1.00 MB, 멀티 세그먼트(Range)=true, 서버=nginx-test");
  }
}

TEST(TransferE2ETest, ProbeFailureAndPauseDuringTheProbe) {
  test::TestHttpServer server;
  server.route("/gone", [](const test::RecordedRequest&) { return test::Reply::of(404, "no"); });
  server.serveFile("/slow.bin", test::patternContent(1000)).delayHeaders(20s);
  {
    test::TempDir dir;
    auto task = test::makeTask(dir.path(), NewOptimizedHTTPClient(),
                               {.totalSize = 0, .url = server.url("/gone")});
    task->Start();
    ASSERT_TRUE(test::waitForStatus(*task, TaskStatus::Error));
    // The prefix means "server connection failed"; the test leaves the detail after it open.
    EXPECT_TRUE(task->Snapshot().errorMessage.starts_with("서버 연결 실패: "))
        << task->Snapshot().errorMessage;
  }
  {
    test::TempDir dir;
    auto task = test::makeTask(dir.path(), NewOptimizedHTTPClient(),
                               {.totalSize = 0, .url = server.url("/slow.bin")});
    task->Start();
    // Waiting until the server has recorded the request puts the pause inside the probe. Pausing
    // straight after `Start` could come before the probe had begun.
    ASSERT_TRUE(test::waitFor([&] { return !server.requestsFor("/slow.bin").empty(); }));
    const auto before = std::chrono::steady_clock::now();
    task->Pause();
    // The server holds its headers back for 20 seconds, so `Pause` can return within 2 only if it
    // breaks off the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    TaskSnapshot s = task->Snapshot();
    EXPECT_EQ(s.status, TaskStatus::Paused);
    // A pause chosen by the user is no failure: the error stays empty, the last log entry is a
    // warning, and no part file has been created for a size nobody knows yet.
    EXPECT_EQ(s.errorMessage, "");
    EXPECT_EQ(s.logs.back().level, "warn");
    EXPECT_FALSE(pathExists(s.targetPath + ".korvan.part"));
  }
}

TEST(TransferE2ETest, ASplitVictimTakesNoMoreThanItsNewRangeFromTheServer) {
  constexpr std::int64_t kCutAfter = 300 * 1024;
  constexpr std::int64_t kKept = 512 * 1024;  // what the victim keeps beyond its offset
  // Allowance for bytes the server had already handed over when the worker closed its connection.
  constexpr std::int64_t kSlack = 256 * 1024;
  test::TestHttpServer server;
  const std::string data = test::patternContent(3 * MiB, 17);
  // Paced, so that no socket buffer fills and what the server hands over is what was asked for.
  auto file = server.serveFile("/f.bin", data).trickle(2 * MiB);
  test::AttemptRig d(NewOptimizedHTTPClient(),
                     {.totalSize = 3 * MiB, .maxConnections = 1, .url = server.url("/f.bin")});
  // Segment ends are inclusive, hence the `- 1`.
  auto seg = d.segment(1, 0, 3 * MiB - 1);
  // Written by the worker thread and read only after `join()`, which orders the two accesses. It
  // stays empty if no result was stored.
  std::optional<SegmentOutcome> outcome;
  std::thread worker([&] { outcome = d.once(*seg); });
  ASSERT_TRUE(test::waitFor([&] { return seg->current.load() >= kCutAfter; }, 10s));
  // A split: the rest of the range goes to another worker.
  const std::int64_t newEnd = seg->current.load() + kKept - 1;
  // The end is moved while the worker is running. Placing it 512 KiB ahead of the offset just read
  // gives the store time to land before the worker gets there. With an offset of 307200 the new
  // end is 831487, and the worker must stop with `current` at 831488.
  seg->end.store(newEnd);
  worker.join();
  ASSERT_TRUE(outcome && outcome->kind() == SegmentOutcome::Kind::Finished);
  EXPECT_EQ(seg->current.load(), newEnd + 1);
  // The server may still be sending until the connection closes, so its byte count is read only
  // after that. For the offset above the bound is 831488 + 262144 = 1093632, far below the 3145728
  // first asked for.
  ASSERT_TRUE(test::waitFor([&] { return server.openConnections() == 0; }, 10s));
  EXPECT_LE(file.bodyBytesSent(), newEnd + 1 + kSlack);
  EXPECT_EQ(d.partBytes(0, newEnd + 1), data.substr(0, newEnd + 1));
}

// The first and last byte a recorded request asked for ("bytes=a-b").
std::pair<std::int64_t, std::int64_t> askedRange(const test::RecordedRequest& r) {
  const std::string range = r.header("Range").value_or("");
  const std::size_t dash = range.find('-');
  // For "bytes=0-1048575" the dash is at index 7, which gives 0 and 1048575. A request without
  // such a header gives {-1, -1}. Both ends must be present, since `stoll` throws on empty text.
  if (!range.starts_with("bytes=") || dash == std::string::npos) return {-1, -1};
  return {std::stoll(range.substr(6, dash - 6)), std::stoll(range.substr(dash + 1))};
}

TEST(TransferE2ETest, ALongRangeComesInPiecesOnOneConnectionAndASplitCutsBetweenThem) {
  constexpr std::int64_t kSize = 16 * MiB;
  test::TestHttpServer server;
  const std::string data = test::patternContent(kSize, 19);
  auto file = server.serveFile("/f.bin", data);
  test::AttemptRig d(NewOptimizedHTTPClient(),
                     {.totalSize = kSize, .maxConnections = 2, .url = server.url("/f.bin")});
  // The reader is slower than the server, so that the socket buffers between them fill as on a
  // fast link: whatever a connection carries past a cut shows in what the server handed over.
  d.limiter->SetLimit(48 * MiB);
  auto victim = d.segment(1, 0, kSize - 1);
  std::optional<SegmentOutcome> outcome;
  std::thread worker([&] { outcome = d.once(*victim); });
  // At 48 MiB/s the 16 MiB take about a third of a second, so a cut after 2 MiB finds the worker
  // busy with most of its range still ahead.
  ASSERT_TRUE(test::waitFor([&] { return victim->current.load() >= 2 * MiB; }, 10s));
  // Called while the victim is still downloading, which is the situation under test. The result is
  // checked only after `join()`, because a failed assertion returns from the test and the thread
  // must not be joinable then.
  std::shared_ptr<SegmentState> piece = d.takeWork();
  worker.join();
  ASSERT_TRUE(piece);
  ASSERT_TRUE(outcome && outcome->kind() == SegmentOutcome::Kind::Finished);
  // The victim stops exactly where the new piece begins, leaving no gap and no byte fetched by
  // both.
  EXPECT_EQ(victim->current.load(), piece->start);

  const std::vector<test::RecordedRequest> asked = server.requestsFor("/f.bin");
  EXPECT_GE(asked.size(), 2u);
  std::int64_t next = 0;  // the first byte the victim had not yet asked for
  for (const auto& r : asked) {
    // If a request covers bytes 0 to 99, `next` becomes 100. The following one may start at most
    // `kOverlapCheckBytes` before 100, must not start after it, and must reach byte 100 or
    // further.
    const auto [first, last] = askedRange(r);
    EXPECT_EQ(r.connection, asked.front().connection) << r.rawHead;
    // Each piece goes on where the one before ended (the overlap check asks a little again).
    EXPECT_LE(first, next) << r.rawHead;
    EXPECT_GE(first, next - kOverlapCheckBytes) << r.rawHead;
    EXPECT_GE(last, next) << r.rawHead;
    next = last + 1;
  }
  // The victim's last request ended at the cut: nothing was on its way beyond it.
  EXPECT_EQ(next, piece->start);

  // The new range's worker takes the rest.
  outcome = d.once(*piece);
  ASSERT_TRUE(outcome && outcome->kind() == SegmentOutcome::Kind::Finished);
  EXPECT_EQ(d.partBytes(0, kSize), data);
  // Every byte crossed once, but for the overlap checks' few bytes per request.
  EXPECT_LE(
      file.bodyBytesSent(),
      kSize + static_cast<std::int64_t>(server.requestsFor("/f.bin").size()) * kOverlapCheckBytes);
}

TEST(TransferE2ETest, LimitedDownloadRunsNearTheLimit) {
  constexpr std::int64_t kLimit = 3 * MiB;
  test::TestHttpServer server;
  const std::string data = test::patternContent(4 * MiB, 13);
  server.serveFile("/f.bin", data);
  Download d(server, "/f.bin", 4 * MiB);
  // Set before `Start`, so that no part of the transfer runs without the limit.
  d.limiter->SetLimit(kLimit);
  const auto start = std::chrono::steady_clock::now();
  d.task->Start();
  ASSERT_TRUE(d.finishes());
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // 4 MiB at 3 MiB/s from an empty bucket: about 1.3 s; loosely bounded on both sides.
  EXPECT_GT(seconds, 1.0);
  EXPECT_LT(seconds, 10.0);
  EXPECT_EQ(d.file(), data);
}

}  // namespace
}  // namespace zephyn
