/*
 * Runs segment transfers from request to part file against a scripted client. Each test builds an
 * AttemptRig whose handler receives the request and its index and returns a reply that may break,
 * stall or end early; once makes a single attempt, while download adds the retries. The checks
 * then read what was requested, logged and written, along with the segment's offset and the shared
 * byte counter. Tests that depend on waiting run the transfer on a second thread, and some replace
 * the clock with one the test moves by hand.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "attempt_rig.h"
#include "fake_http.h"
#include "fake_server_download.h"
#include "support/manual_clock.h"
#include "task_fixture.h"

namespace zephyn {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpClient;
using test::FakeReply;
using test::ServedResource;

TEST(SegmentTransferTest, RequestCarriesAgentExtraHeadersAndTheRemainingRange) {
  ServedResource res{test::patternBytes(200), true, "\"v1\"", ""};
  test::AttemptRig b([&](const HttpRequest& r, int) { return test::serve(res, r); });
  // These are the user's own headers. Names match in any case, so USER-AGENT takes the place of
  // the default agent, and entries with a blank name or value are dropped.
  b.headers = std::make_shared<const StringMap>(StringMap{
      {"referer", "https://example.test/page"},
      {"USER-AGENT", "Browser/1.0"},
      {"range", "bytes=9-9"},           // replaced by the segment's own range
      {"accept-encoding", "gzip, br"},  // the file as stored, never a compressed form of it
      {"x-blank", "   "},
      {"  ", "value"},
  });
  b.ledger.etag = "\"v1\"";
  // The arguments are id, start, end and current offset. Offset 150 means that 50 of the segment's
  // 100 bytes are in already, so only the last 50 may count as new.
  auto seg = b.segment(1, 100, 199, 150);
  ASSERT_TRUE(b.once(*seg));

  auto reqs = b.client->requests();
  ASSERT_EQ(reqs.size(), 1u);
  const HttpHeaders& h = reqs[0].headers;
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].url, "http://fake.test/file.bin");
  EXPECT_EQ(h.get("User-Agent"), "Browser/1.0");
  EXPECT_EQ(h.get("Accept"), "*/*");
  EXPECT_EQ(h.get("Referer"), "https://example.test/page");
  // From 4 KiB below the offset (here the file's first byte), for the overlap check.
  EXPECT_EQ(h.get("Range"), "bytes=0-199");
  EXPECT_EQ(h.get("If-Range"), "\"v1\"");
  EXPECT_EQ(h.get("Accept-Encoding"), "identity");
  EXPECT_FALSE(h.has("X-Blank"));
  EXPECT_EQ(b.partBytes(150, 50), res.data.substr(150, 50));
  // The finished offset is 200, one past the inclusive end 199.
  EXPECT_EQ(seg->current.load(), 200);
  EXPECT_EQ(b.downloaded(), 50);
}

TEST(SegmentTransferTest, OpenEndedSegmentSendsNoRangeAndEndsWithTheStream) {
  const std::string data = test::patternBytes(70000);
  test::AttemptRig b(
      [&](const HttpRequest&, int) {
        return FakeReply{200, {}, data};
      },
      {.totalSize = -1, .acceptRanges = true});
  // An address recorded in the ledger is requested in place of the task's own address.
  b.ledger.finalUrl = "http://cdn.fake.test/real.bin";
  auto seg = b.segment(1, 0, -1);
  // With neither a size nor an end to compare against, a normal end of the stream is the only sign
  // of completion, so it must count as success here.
  ASSERT_TRUE(b.download(*seg));
  auto reqs = b.client->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].headers.has("Range"));
  EXPECT_EQ(reqs[0].url, "http://cdn.fake.test/real.bin");
  EXPECT_EQ(seg->current.load(), 70000);
  EXPECT_EQ(b.partBytes(0, data.size()), data);
}

TEST(SegmentTransferTest, EarlyEndIsAnErrorAndTheRetryAsksForTheRest) {
  ServedResource res{test::patternBytes(100000)};
  test::AttemptRig b([&](const HttpRequest& r, int index) {
    FakeReply reply = test::serve(res, r);
    // The first reply stops 1000 bytes short without a read error, so only the count of bytes
    // still missing can reveal it.
    if (index == 0) reply.endAfter = reply.body.size() - 1000;
    return reply;
  });
  auto seg = b.segment(1, 0, 99999);
  auto first = b.once(*seg);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "조기 연결 종료 (남은 바이트: 1000)");
  // What arrived before the early end is kept, so the next attempt continues from 99000 and not
  // from the segment's start.
  EXPECT_EQ(seg->current.load(), 99000);

  ASSERT_TRUE(b.download(*seg));
  // The second request starts at 99000 - 4096 = 94904, because the overlap is asked for again to
  // compare it with the part file.
  EXPECT_EQ(b.client->ranges(), (std::vector<std::string>{"bytes=0-99999", "bytes=94904-99999"}));
  EXPECT_EQ(b.partBytes(0, res.data.size()), res.data);
}

TEST(SegmentTransferTest, SeventhFailedAttemptGivesUpWithTheLastError) {
  test::AttemptRig b([](const HttpRequest&, int) { return FakeReply{500}; });
  auto seg = b.segment(3, 0, 999);
  auto r = b.download(*seg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "세그먼트 #3 최대 재시도 초과: HTTP 500");
  // The outer message names the segment and the exhausted retries; the last attempt's own error
  // stays reachable as its cause.
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), "HTTP 500");
  // Seven requests are the first attempt and six retries. The counter and the warnings cover only
  // the retries, so both stop at 6.
  EXPECT_EQ(b.client->requestCount(), 7);
  EXPECT_EQ(seg->retries.load(), 6);
  std::vector<std::string> want;
  for (int i = 1; i <= 6; ++i)
    want.push_back(fmt::format("[재시도] 세그먼트 #3 재연결 시도 ({}/6)...", i));
  EXPECT_EQ(b.logs(loglevel::kWarn), want);
}

TEST(SegmentTransferTest, FailedAttemptsOfEveryKindAreRetried) {
  struct Case {
    std::string name;
    std::function<Result<FakeReply>(const ServedResource&, const HttpRequest&)> firstReply;
  };
  for (const Case& c : std::vector<Case>{
           {"transport error",
            [](auto&, auto&) -> Result<FakeReply> { return failure("refused"); }},
           {"503", [](auto&, auto&) -> Result<FakeReply> { return FakeReply{503}; }},
           {"broken body",
            [](auto&res, auto&r) -> Result<FakeReply> {
              FakeReply reply = test::serve(res, r);
              reply.failAfter = 5000;
              return reply;
            }},
           {"partial reply for another range",
            [](auto&res, auto&) -> Result<FakeReply> {
              // This 206 is well formed but describes bytes 0 to 9999, while the segment starts at
              // 10000. Writing it at the segment's offset would put the wrong content there
              // without any read error.
              FakeReply reply{
                  206, {{"Content-Range", "bytes 0-9999/20000"}}, res.data.substr(0, 10000)};
              return reply;
            }},
       }) {
    ServedResource res{test::patternBytes(20000, 7)};
    test::AttemptRig b([&](const HttpRequest& r, int index) {
      // Only request 0 is spoiled, so each kind of failure must cost exactly one retry.
      return index == 0 ? c.firstReply(res, r) : Result<FakeReply>(test::serve(res, r));
    });
    auto seg = b.segment(2, 10000, 19999);
    ASSERT_TRUE(b.download(*seg)) << c.name;
    EXPECT_EQ(b.partBytes(10000, 10000), res.data.substr(10000)) << c.name;
    EXPECT_EQ(seg->retries.load(), 1) << c.name;
  }
}

TEST(SegmentTransferTest, ALongRangeComesInPiecesThatFailAndResumeLikeOneRequest) {
  // 3 MiB is long enough that even the clean case needs more than one request for the segment.
  constexpr std::size_t kSize = 3 * 1048576;
  struct Case {
    std::string name;
    std::function<Result<FakeReply>(const ServedResource&, const HttpRequest&)> secondReply;
  };
  for (const Case& c : std::vector<Case>{
           {"clean", [](auto&res, auto&r) -> Result<FakeReply> { return test::serve(res, r); }},
           {"transport error",
            [](auto&, auto&) -> Result<FakeReply> { return failure("connection reset"); }},
           {"503", [](auto&, auto&) -> Result<FakeReply> { return FakeReply{503}; }},
           {"early end",
            [](auto&res, auto&r) -> Result<FakeReply> {
              FakeReply reply = test::serve(res, r);
              reply.endAfter = 100000;
              return reply;
            }},
           {"broken body",
            [](auto&res, auto&r) -> Result<FakeReply> {
              FakeReply reply = test::serve(res, r);
              reply.failAfter = 100000;
              return reply;
            }},
       }) {
    ServedResource res{test::patternBytes(kSize, 5)};
    // Declared before the rig because the handler reads the segment's offset; it is assigned
    // below, before download sends the first request.
    std::shared_ptr<SegmentState> seg;
    std::vector<std::string> misplaced;  // requests that did not start where the range stood
    test::AttemptRig b([&](const HttpRequest& r, int index) -> Result<FakeReply> {
      // Each request must begin at the current offset less the overlap, but never below 0. The
      // offset is read while the request is handled, so a piece that starts from an outdated
      // position shows up here.
      const std::string want = fmt::format(
          "bytes={}-", std::max<std::int64_t>(0, seg->current.load() - kOverlapCheckBytes));
      if (!r.headers.get("Range").value_or("").starts_with(want)) misplaced.push_back(want);
      // Index 1 is the second request, so the fault falls on a later piece, after the first has
      // already moved the offset.
      return index == 1 ? c.secondReply(res, r) : Result<FakeReply>(test::serve(res, r));
    });
    seg = b.segment(1, 0, kSize - 1);
    ASSERT_TRUE(b.download(*seg)) << c.name;
    EXPECT_EQ(b.partBytes(0, kSize), res.data) << c.name;
    EXPECT_EQ(b.downloaded(), static_cast<std::int64_t>(kSize)) << c.name;
    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(misplaced.empty()) << c.name << ": " << misplaced.front();
    const std::vector<std::string> ranges = b.client->ranges();
    EXPECT_GE(ranges.size(), c.name == "clean" ? 2u : 3u) << c.name;
    EXPECT_TRUE(ranges.back().ends_with(fmt::format("-{}", kSize - 1))) << c.name;
    // Going on to the next piece is not a retry: the clean run leaves the counter at 0, and a
    // failed piece raises it to 1.
    EXPECT_EQ(seg->retries.load(), c.name == "clean" ? 0 : 1) << c.name;
    // No request is open once the segment is done, and -1 marks that; a bound left over from the
    // last piece would be stale.
    EXPECT_EQ(seg->requestEnd.load(), -1) << c.name;
  }
}

TEST(SegmentTransferTest, AFullDiskStopsTheSegmentAtOnce) {
  ServedResource res{test::patternBytes(1000)};
  test::AttemptRig b([&](const HttpRequest& r, int) { return test::serve(res, r); });
  auto full = PartFile::openExisting("/dev/full");  // every write: ENOSPC
  // Two things are checked: that opening reported no error, and that it gave a file.
  ASSERT_TRUE(full && *full);
  auto seg = b.segment(1, 0, 999);
  auto r = b.download(*seg, **full);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.failure(), FailureKind::DiskFault);
  EXPECT_TRUE(r.error().message().starts_with("write /dev/full: ")) << r.error().message();
  // The part file itself keeps the error number of the failed write, so the cause can still be
  // read from it after the transfer has returned.
  EXPECT_EQ((*full)->diskFault(), ENOSPC);
  EXPECT_EQ(b.client->requestCount(), 1);  // not a network fault: no retry
  EXPECT_TRUE(b.logs(loglevel::kWarn).empty());
  // The offset and the counter move only for bytes that were written, so a failed write leaves
  // both at 0.
  EXPECT_EQ(seg->current.load(), 0);
  EXPECT_EQ(b.downloaded(), 0);
}

TEST(SegmentTransferTest, LoweredEndStopsTheWorkerAtTheNewEnd) {
  ServedResource res{test::patternBytes(50000)};
  std::shared_ptr<SegmentState> seg;
  // The end moves below the offset reached: the bytes of that read are dropped.
  {
    test::AttemptRig b([&](const HttpRequest& r, int) {
      FakeReply reply = test::serve(res, r);
      reply.chunk = 10000;
      reply.beforeRead = [&](std::size_t delivered) {
        // With 20000 bytes delivered, the end drops to 15000, as happens when another worker takes
        // over the tail of a range. The next 10000 bytes lie wholly beyond it.
        if (delivered == 20000) seg->end.store(seg->current.load() - 5000);
      };
      return reply;
    });
    seg = b.segment(1, 0, 49999);
    ASSERT_TRUE(b.once(*seg));
    // The offset stays at 20000, past the new end, and is not pulled back to it. The counter keeps
    // the same 20000, so the two still agree.
    EXPECT_EQ(seg->current.load(), 20000);
    EXPECT_EQ(b.downloaded(), 20000);
  }
  // The end moves into the middle of the next read: only the bytes up to it are written.
  {
    test::AttemptRig b([&](const HttpRequest& r, int) {
      FakeReply reply = test::serve(res, r);
      reply.chunk = 10000;
      reply.beforeRead = [&](std::size_t delivered) {
        // The end is inclusive: of the next 10000 bytes, those from 20000 to 24999 are written,
        // which leaves the offset at 25000.
        if (delivered == 20000) seg->end.store(24999);
      };
      return reply;
    });
    seg = b.segment(1, 0, 49999);
    ASSERT_TRUE(b.once(*seg));
    EXPECT_EQ(seg->current.load(), 25000);
    EXPECT_EQ(b.partBytes(0, 25001), res.data.substr(0, 25000) + '\0');  // nothing past the end
  }
}

TEST(SegmentTransferTest, FinishedSegmentMakesNoRequest) {
  test::AttemptRig b([](const HttpRequest&, int) { return FakeReply{500}; });
  // Offset 100 is one past the end 99, so there is nothing left to ask for. The handler answers
  // 500, so a request made by mistake would also fail the transfer.
  auto seg = b.segment(1, 0, 99, 100);
  EXPECT_TRUE(b.download(*seg));
  EXPECT_EQ(b.client->requestCount(), 0);
}

TEST(SegmentTransferTest, CancellationEndsTransfersAndRetryWaitsAtOnce) {
  ServedResource res{test::patternBytes(100000)};
  // During a read that stalls.
  {
    test::AttemptRig b([&](const HttpRequest& r, int) {
      FakeReply reply = test::serve(res, r);
      reply.stallAfter = 30000;
      return reply;
    });
    auto seg = b.segment(1, 0, 99999);
    // download blocks this thread, so the stop has to come from another one. It waits until the
    // offset reaches 30000, which makes the cancellation land in the stalled read and not before
    // it.
    std::jthread pauser([&] {
      test::waitFor([&] { return seg->current.load() == 30000; });
      b.stop.request_stop();
    });
    auto r = b.download(*seg);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().isCancellation());
    EXPECT_EQ(b.client->requestCount(), 1);
    // A cancelled transfer is not a failed attempt, so no warning about reconnecting may appear.
    EXPECT_TRUE(b.logs(loglevel::kWarn).empty());
  }
  // During a 5-second retry wait (production timings).
  {
    test::AttemptRig b([](const HttpRequest&, int) { return FakeReply{503}; });
    b.timings = TransferTimings{};
    // Lengthens the first wait, which would be 400 ms with the production values, so that an
    // interrupted wait can be told from one that simply ran out.
    b.timings.retryDelayUnit = 5000ms;
    auto seg = b.segment(1, 0, 99999);
    std::atomic<bool> ended{false};
    // Starts as a success, so the failure asserted below can only come from the worker's own
    // result.
    SegmentOutcome result = SegmentOutcome::finished();
    std::jthread worker([&] {
      result = b.download(*seg);
      ended = true;
    });
    ASSERT_TRUE(test::waitFor([&] { return seg->getStatus() == SegmentStatus::Retrying; }));
    b.stop.request_stop();
    // One second is far less than the five of the wait, so this passes only if the stop request
    // wakes the sleeper.
    EXPECT_TRUE(test::waitFor([&] { return ended.load(); }, 1000ms));
    // The worker writes the result without a lock; joining it first makes the reads below free of
    // a race.
    worker.join();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().isCancellation());
    EXPECT_EQ(b.client->requestCount(), 1);
  }
}

TEST(SegmentTransferTest, WithoutRangesARestartBeginsAtTheSegmentStart) {
  ServedResource res{test::patternBytes(60000, 3), false};
  test::AttemptRig b(
      [&](const HttpRequest& r, int index) {
        FakeReply reply = test::serve(res, r);
        if (index == 0) reply.failAfter = 25000;
        return reply;
      },
      {.totalSize = 60000, .acceptRanges = false});
  // Progress from an earlier run that the next reply cannot continue.
  auto seg = b.segment(1, 0, 59999, 12345);
  // The shared counter starts with the same 12345 bytes as the segment. They must be taken off
  // again when the segment goes back to 0, or the total would end above 60000.
  b.downloaded_.store(12345);
  ASSERT_TRUE(b.download(*seg));
  // An empty string stands for a request without a Range header. The second attempt sends none
  // either, although the first had brought 25000 bytes.
  EXPECT_EQ(b.client->ranges(), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(b.partBytes(0, res.data.size()), res.data);
  EXPECT_EQ(b.downloaded(), 60000);
}

TEST(SegmentTransferTest, ReplyIgnoringTheRangeIsNeverWrittenAtTheOffset) {
  ServedResource res{test::patternBytes(40000, 5), false};  // answers every range with 200
  test::AttemptRig b([&](const HttpRequest& r, int) { return test::serve(res, r); },
                     {.totalSize = 40000});
  auto seg = b.segment(2, 20000, 39999);
  auto r = b.download(*seg);
  ASSERT_FALSE(r);
  // The 200 reply has the expected total of 40000, so the file counts as unchanged and only the
  // range as ignored. Written at offset 20000, the body would put the file's beginning in its
  // middle.
  EXPECT_EQ(r.restartReason(), TransferRestart::RangesIgnored);
  EXPECT_EQ(b.client->requestCount(), 1);  // not retried: the run starts over differently
  EXPECT_EQ(seg->current.load(), 20000);
  EXPECT_EQ(test::readWholeFile(b.partPath), "");
}

TEST(SegmentTransferTest, ChangedResourceIsDetectedThroughIfRange) {
  ServedResource res{test::patternBytes(40000, 9), true, "\"v2\"", ""};
  test::AttemptRig b([&](const HttpRequest& r, int) { return test::serve(res, r); },
                     {.totalSize = 40000});
  // The ledger still holds v1 while the server has v2, and neither side has a date, so the strong
  // tags decide. The size is 40000 on both sides and would not show the change.
  b.ledger.etag = "\"v1\"";
  auto seg = b.segment(2, 20000, 39999, 25000);
  auto r = b.download(*seg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.restartReason(), TransferRestart::ResourceChanged);
  EXPECT_EQ(b.client->requests()[0].headers.get("If-Range"), "\"v1\"");
  // The offset stays where it was, since this outcome hands the decision to start over to the
  // caller and does not reset the segment itself.
  EXPECT_EQ(seg->current.load(), 25000);
  EXPECT_EQ(test::readWholeFile(b.partPath), "");
}

TEST(SegmentTransferTest, FirstReplyRecordsTheValidators) {
  ServedResource res{test::patternBytes(1000), true, "\"abc\"", "Mon, 01 Jan 2024 00:00:00 GMT"};
  test::AttemptRig b([&](const HttpRequest& r, int) { return test::serve(res, r); },
                     {.totalSize = 1000});
  auto seg = b.segment(1, 0, 999);
  ASSERT_TRUE(b.download(*seg));
  EXPECT_EQ(b.recorded().etag, "\"abc\"");
  EXPECT_EQ(b.recorded().lastModified, "Mon, 01 Jan 2024 00:00:00 GMT");
  // The ledger was empty when this request went out, so there was no validator to send; the two
  // values above were taken from its reply.
  EXPECT_FALSE(b.client->requests()[0].headers.has("If-Range"));
}

TEST(SegmentTransferTest, RepliesThatWillNotChangeEndTheSegmentAtOnce) {
  struct Case {
    int status;
    int requests;  // 1: no retry; 7: the whole budget
  };
  // 418 uses up the whole budget, so a 4xx status is not permanent merely for being one: only the
  // codes listed with a single request end the segment at once.
  for (const Case& c : std::vector<Case>{{400, 1},
                                         {401, 1},
                                         {403, 1},
                                         {404, 1},
                                         {405, 1},
                                         {410, 1},
                                         {451, 1},
                                         {416, 1},  // for a range of a fresh plan
                                         {408, 7},
                                         {425, 7},
                                         {429, 7},
                                         {500, 7},
                                         {502, 7},
                                         {503, 7},
                                         {504, 7},
                                         {418, 7}}) {
    test::AttemptRig b([&](const HttpRequest&, int) { return FakeReply{c.status}; });
    auto seg = b.segment(1, 0, 999);
    auto r = b.download(*seg);
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(b.client->requestCount(), c.requests) << c.status;
    if (c.requests == 1) {
      EXPECT_EQ(r.failure(), FailureKind::Permanent) << c.status;
      // A permanent failure keeps the plain status text, without the words about exhausted
      // retries, because none were made.
      EXPECT_EQ(r.error().message(), fmt::format("HTTP {}", c.status));
      EXPECT_TRUE(b.logs(loglevel::kWarn).empty()) << c.status;
    } else {
      EXPECT_EQ(r.error().message(),
                fmt::format("세그먼트 #1 최대 재시도 초과: HTTP {}", c.status));
    }
  }
}

TEST(SegmentTransferTest, RetryAfterIsWaitedForUpToAMinute) {
  struct Case {
    std::string name;
    std::string value;
    std::chrono::milliseconds wait;
  };
  for (const Case& c : std::vector<Case>{
           {"seconds", "30", 30s},
           {"a date", "Tue, 14 Nov 2023 22:13:50 GMT", 30s},  // the manual clock's wall + 30 s
           {"capped", "3600", 60s},
           {"a date past", "Tue, 14 Nov 2023 22:00:00 GMT", 0ms},
       }) {
    ServedResource res{test::patternBytes(1000)};
    auto clock = std::make_shared<test::ManualClock>();
    // The handler runs on the worker's thread while the test reads the list from its own, so both
    // sides take the lock.
    std::mutex mu;
    std::vector<Clock::TimePoint> sentAt;
    test::AttemptRig b([&](const HttpRequest& r, int index) {
      {
        std::lock_guard lock(mu);
        // Times come from the manual clock, so the gap between two requests measures the wait
        // asked for and not how fast the machine is.
        sentAt.push_back(clock->now());
      }
      if (index == 0) return FakeReply{503, {{"Retry-After", c.value}}, "busy"};
      return test::serve(res, r);
    });
    b.clock = clock;
    auto seg = b.segment(1, 0, 999);
    std::atomic<bool> done{false};
    std::jthread worker([&] {
      EXPECT_TRUE(b.download(*seg)) << c.name;
      done = true;
    });
    // Time may move only after the worker has begun to wait; moved earlier, the jump would not
    // count towards the wait. The check of done covers a wait of 0 ms, where the worker may finish
    // without being seen asleep.
    ASSERT_TRUE(test::waitFor([&] { return clock->waiting() > 0 || done.load(); })) << c.name;
    // Time moves only by what the test adds: to just short of the wait, then by milliseconds.
    if (c.wait > 0ms) clock->advance(c.wait - 1ms);
    EXPECT_TRUE(test::waitFor([&] {
      clock->advance(1ms);
      return done.load();
    })) << c.name;
    std::lock_guard lock(mu);
    ASSERT_EQ(sentAt.size(), 2u) << c.name;
    EXPECT_GE(sentAt[1] - sentAt[0], c.wait) << c.name;
    // The loop above may add several milliseconds before the worker wakes and sends, hence the 100
    // ms of slack.
    EXPECT_LE(sentAt[1] - sentAt[0], c.wait + 100ms) << c.name;
  }
}

TEST(SegmentTransferTest, AttemptsThatWriteBytesRenewTheRetries) {
  ServedResource res{test::patternBytes(200000, 4)};
  // Every reply breaks after 20000 bytes: ten attempts, more than the seven of a budget.
  test::AttemptRig b([&](const HttpRequest& r, int) {
    FakeReply reply = test::serve(res, r);
    // The overlap is added on top, so that each attempt brings 20000 new bytes. Without it, the
    // repeated 4096 bytes would use up part of the allowance and ten attempts would not reach
    // 200000.
    reply.failAfter = 20000 + test::overlapAsked(r);
    return reply;
  });
  auto seg = b.segment(1, 0, 199999);
  ASSERT_TRUE(b.download(*seg));
  EXPECT_EQ(b.client->requestCount(), 10);
  EXPECT_EQ(b.partBytes(0, res.data.size()), res.data);
  // Each reconnection is the first retry of a new run of them.
  for (const std::string& line : b.logs(loglevel::kWarn)) {
    // The attempt number stays at 1 in each line because an attempt that wrote bytes starts the
    // count again; only failures without progress in a row use up the budget.
    EXPECT_EQ(line, "[재시도] 세그먼트 #1 재연결 시도 (1/6)...");
  }
}

TEST(SegmentTransferTest, AReplyThatBringsNothingForThirtySecondsIsCutOff) {
  struct Case {
    std::string name;
    std::optional<std::size_t> stallAfter;  // nullopt: not even the head comes
  };
  for (const Case& c : {Case{"after 5000 bytes", 5000}, Case{"before its head", std::nullopt}}) {
    ServedResource res{test::patternBytes(100000, 6)};
    // Counts requests from the worker's thread and is atomic because the test polls it from its
    // own.
    std::atomic<int> sent{0};
    test::AttemptRig b([&](const HttpRequest& r, int index) -> Result<FakeReply> {
      ++sent;
      FakeReply reply = test::serve(res, r);
      if (index == 0 && c.stallAfter) reply.stallAfter = *c.stallAfter;
      if (index == 0 && !c.stallAfter) reply.stallHead = true;
      return reply;
    });
    auto clock = std::make_shared<test::ManualClock>();
    b.clock = clock;  // production timings for the stall: 30 s
    auto seg = b.segment(1, 0, 99999);
    // The stall watch needs its own thread: the worker is blocked in the read or in waiting for
    // the head, and cannot notice the silence itself.
    std::jthread watch([&](std::stop_token t) { b.watchStalls(t); });
    std::atomic<bool> done{false};
    std::jthread worker([&] {
      EXPECT_TRUE(b.download(*seg)) << c.name;
      done = true;
    });
    // Holds the clock until the request is out and the offset shows the bytes before the stall,
    // 5000 or 0, so that the silence is measured from a known point.
    ASSERT_TRUE(test::waitFor([&] {
      return sent.load() == 1 &&
             seg->current.load() == static_cast<std::int64_t>(c.stallAfter.value_or(0));
    }));
    ASSERT_TRUE(test::waitFor([&] { return clock->waiting() > 0; }));  // the watch sleeps
    // Stops one second short of the limit, where the request must still be alive; the next step
    // completes the 30 seconds and cuts it off.
    clock->step(29s);
    EXPECT_EQ(b.client->requestCount(), 1) << c.name;
    EXPECT_FALSE(done.load()) << c.name;
    clock->step(1s);
    EXPECT_TRUE(test::waitFor([&] {
      clock->advance(1ms);  // the retry's short wait
      return done.load();
    })) << c.name;
    EXPECT_EQ(b.client->requestCount(), 2) << c.name;
    EXPECT_EQ(b.partBytes(0, res.data.size()), res.data) << c.name;
    watch.request_stop();
  }
}

TEST(SegmentTransferTest, AnExpiredFinalAddressIsResolvedFromTheOriginalOnce) {
  ServedResource res{test::patternBytes(50000, 8)};
  struct Case {
    std::string name;
    bool originalWorks;
  };
  for (const Case& c : {Case{"the original leads on", true}, Case{"gone there too", false}}) {
    test::AttemptRig b([&](const HttpRequest& r, int) -> Result<FakeReply> {
      // A 403 normally ends the segment at once. Here it comes from a recorded address that may
      // have expired, so the original address gets one try first.
      if (r.url == "http://cdn.fake.test/signed?1") return FakeReply{403};
      if (!c.originalWorks) return FakeReply{404};
      FakeReply reply = test::serve(res, r);
      reply.finalUrl = "http://cdn.fake.test/signed?2";
      return reply;
    });
    b.ledger.finalUrl = "http://cdn.fake.test/signed?1";
    auto seg = b.segment(1, 0, 49999);
    auto r = b.download(*seg);
    std::vector<std::string> urls;
    for (const auto& req : b.client->requests()) urls.push_back(req.url);
    // Exactly two requests are expected: the original is asked once, and a failure there leads
    // neither back to the old address nor to another round.
    EXPECT_EQ(urls, (std::vector<std::string>{"http://cdn.fake.test/signed?1",
                                              "http://fake.test/file.bin"}))
        << c.name;
    if (c.originalWorks) {
      ASSERT_TRUE(r) << c.name;
      // The address the original led to replaces the expired one in the ledger, so later requests
      // can go straight to it.
      EXPECT_EQ(b.recorded().finalUrl, "http://cdn.fake.test/signed?2");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "HTTP 404");
      // The expired address is cleared even though the transfer failed; otherwise a later run
      // would begin with it again.
      EXPECT_EQ(b.recorded().finalUrl, "");
    }
  }
}

TEST(SegmentTransferTest, BytesBelowTheOffsetThatDifferFromThePartFileRestartTheTransfer) {
  ServedResource res{test::patternBytes(60000, 10)};
  ServedResource other{test::patternBytes(60000, 11)};
  struct Case {
    std::string name;
    bool sameBytes;
  };
  for (const Case& c : {Case{"the same file", true}, Case{"another file", false}}) {
    test::AttemptRig b(
        [&](const HttpRequest& r, int) { return test::serve(c.sameBytes ? res : other, r); });
    // The segment's own first 30000 bytes are in the part file already.
    ASSERT_TRUE(b.part->writeAt(std::span<const char>(res.data).first(30000), 0));
    auto seg = b.segment(1, 0, 59999, 30000);
    auto r = b.download(*seg);
    // The request starts at 30000 - 4096 = 25904, which lies inside the bytes written to the part
    // file above, so the reply's first 4 KiB can be compared with them.
    EXPECT_EQ(b.client->ranges(), (std::vector<std::string>{"bytes=25904-59999"})) << c.name;
    if (c.sameBytes) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(b.partBytes(0, 60000), res.data);
      EXPECT_EQ(b.downloaded(), 30000);  // the 4 KiB asked again are not progress
      continue;
    }
    // Both files have 60000 bytes and no tag or date, so the content of the overlap is the only
    // evidence. A mismatch asks for a restart and not a retry, since the same server would send
    // the same differing bytes again.
    ASSERT_EQ(r.kind(), SegmentOutcome::Kind::Restart) << c.name;
    EXPECT_EQ(r.restartReason(), TransferRestart::ResourceChanged);
    EXPECT_EQ(seg->current.load(), 30000);  // nothing of the other file was written
    EXPECT_EQ(b.partBytes(0, 30000), res.data.substr(0, 30000));
    const std::vector<std::string> warned = b.logs(loglevel::kWarn);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_TRUE(warned[0].starts_with(
        "[겹침검사] 30000 바이트 위치 앞의 4096 바이트가 이미 받은 내용과 다릅니다."));
  }
}

}  // namespace
}  // namespace zephyn
