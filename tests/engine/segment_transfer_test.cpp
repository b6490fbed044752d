#include <gtest/gtest.h>

#include <thread>

#include "fake_http.h"
#include "task_fixture.h"

namespace zephyn {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpClient;
using test::FakeReply;
using test::ServedResource;

// One segment of a task over a fake server, with the part file in a temporary folder.
struct SegmentBench {
  explicit SegmentBench(test::FakeHandler handler, test::TaskShape shape = {}) {
    client = std::make_shared<FakeHttpClient>(std::move(handler));
    task = test::makeTask(dir.path(), client, shape);
    auto opened = PartFile::createNew(task->partPath);
    EXPECT_TRUE(opened && *opened);
    part.emplace(std::move(**opened));
  }
  std::shared_ptr<SegmentState> segment(std::int64_t id, std::int64_t start, std::int64_t end,
                                        std::int64_t current = -1) {
    auto s = std::make_shared<SegmentState>(id, start, current < 0 ? start : current, end,
                                            SegmentStatus::Streaming, 0);
    task->segments.push_back(s);
    return s;
  }
  // The part file keeps one byte beyond the furthest write, cut off when the download ends.
  std::string partBytes(std::size_t offset, std::size_t n) {
    return test::readWholeFile(task->partPath).substr(offset, n);
  }
  std::vector<std::string> logs(std::string_view level) {
    std::vector<std::string> out;
    for (const auto& e : task->Snapshot().logs) {
      if (e.level == level) out.push_back(e.message);
    }
    return out;
  }

  test::TempDir dir;
  std::shared_ptr<FakeHttpClient> client;
  std::shared_ptr<DownloadTask> task;
  std::optional<PartFile> part;
  std::stop_source stop;
};

TEST(SegmentTransferTest, RequestCarriesAgentExtraHeadersAndTheRemainingRange) {
  ServedResource res{test::patternBytes(200), true, "\"v1\"", ""};
  SegmentBench b([&](const HttpRequest& r, int) { return test::serve(res, r); });
  b.task->headers = std::make_shared<const StringMap>(StringMap{
      {"referer", "https://example.test/page"},
      {"USER-AGENT", "Browser/1.0"},
      {"range", "bytes=9-9"},  // replaced by the segment's own range
      {"x-blank", "   "},
      {"  ", "value"},
  });
  b.task->record.etag = "\"v1\"";
  auto seg = b.segment(1, 100, 199, 150);
  ASSERT_TRUE(b.task->streamSegmentOnce(b.stop.get_token(), *b.part, *seg));

  auto reqs = b.client->requests();
  ASSERT_EQ(reqs.size(), 1u);
  const HttpHeaders& h = reqs[0].headers;
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].url, "http://fake.test/file.bin");
  EXPECT_EQ(h.get("User-Agent"), "Browser/1.0");
  EXPECT_EQ(h.get("Accept"), "*/*");
  EXPECT_EQ(h.get("Referer"), "https://example.test/page");
  EXPECT_EQ(h.get("Range"), "bytes=150-199");
  EXPECT_EQ(h.get("If-Range"), "\"v1\"");
  EXPECT_FALSE(h.has("X-Blank"));
  EXPECT_EQ(b.partBytes(150, 50), res.data.substr(150, 50));
  EXPECT_EQ(seg->current.load(), 200);
  EXPECT_EQ(b.task->downloaded.load(), 50);
}

TEST(SegmentTransferTest, OpenEndedSegmentSendsNoRangeAndEndsWithTheStream) {
  const std::string data = test::patternBytes(70000);
  SegmentBench b(
      [&](const HttpRequest&, int) {
        return FakeReply{200, {}, data};
      },
      {.totalSize = -1, .acceptRanges = true});
  b.task->record.finalUrl = "http://cdn.fake.test/real.bin";
  auto seg = b.segment(1, 0, -1);
  ASSERT_TRUE(b.task->downloadSegment(b.stop.get_token(), *b.part, *seg));
  auto reqs = b.client->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].headers.has("Range"));
  EXPECT_EQ(reqs[0].url, "http://cdn.fake.test/real.bin");
  EXPECT_EQ(seg->current.load(), 70000);
  EXPECT_EQ(b.partBytes(0, data.size()), data);
}

TEST(SegmentTransferTest, EarlyEndIsAnErrorAndTheRetryAsksForTheRest) {
  ServedResource res{test::patternBytes(100000)};
  SegmentBench b([&](const HttpRequest& r, int index) {
    FakeReply reply = test::serve(res, r);
    if (index == 0) reply.endAfter = reply.body.size() - 1000;
    return reply;
  });
  auto seg = b.segment(1, 0, 99999);
  auto first = b.task->streamSegmentOnce(b.stop.get_token(), *b.part, *seg);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "조기 연결 종료 (남은 바이트: 1000)");
  EXPECT_EQ(seg->current.load(), 99000);

  ASSERT_TRUE(b.task->downloadSegment(b.stop.get_token(), *b.part, *seg));
  EXPECT_EQ(b.client->ranges(), (std::vector<std::string>{"bytes=0-99999", "bytes=99000-99999"}));
  EXPECT_EQ(b.partBytes(0, res.data.size()), res.data);
}

TEST(SegmentTransferTest, SeventhFailedAttemptGivesUpWithTheLastError) {
  SegmentBench b([](const HttpRequest&, int) { return FakeReply{416}; });
  auto seg = b.segment(3, 0, 999);
  auto r = b.task->downloadSegment(b.stop.get_token(), *b.part, *seg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "세그먼트 #3 최대 재시도 초과: HTTP 416");
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), "HTTP 416");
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
              FakeReply reply{
                  206, {{"Content-Range", "bytes 0-9999/20000"}}, res.data.substr(0, 10000)};
              return reply;
            }},
       }) {
    ServedResource res{test::patternBytes(20000, 7)};
    SegmentBench b([&](const HttpRequest& r, int index) {
      return index == 0 ? c.firstReply(res, r) : Result<FakeReply>(test::serve(res, r));
    });
    auto seg = b.segment(2, 10000, 19999);
    ASSERT_TRUE(b.task->downloadSegment(b.stop.get_token(), *b.part, *seg)) << c.name;
    EXPECT_EQ(b.partBytes(10000, 10000), res.data.substr(10000)) << c.name;
    EXPECT_EQ(seg->retries.load(), 1) << c.name;
  }
}

TEST(SegmentTransferTest, WriteFailureIsRetriedAndReported) {
  ServedResource res{test::patternBytes(1000)};
  SegmentBench b([&](const HttpRequest& r, int) { return test::serve(res, r); });
  auto full = PartFile::openExisting("/dev/full");
  ASSERT_TRUE(full && *full);
  auto seg = b.segment(1, 0, 999);
  auto r = b.task->downloadSegment(b.stop.get_token(), **full, *seg);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("세그먼트 #1 최대 재시도 초과: write"))
      << r.error().message();
  EXPECT_EQ(seg->current.load(), 0);
  EXPECT_EQ(b.task->downloaded.load(), 0);
}

TEST(SegmentTransferTest, LoweredEndStopsTheWorkerAtTheNewEnd) {
  ServedResource res{test::patternBytes(50000)};
  std::shared_ptr<SegmentState> seg;
  // The end moves below the offset reached: the bytes of that read are dropped.
  {
    SegmentBench b([&](const HttpRequest& r, int) {
      FakeReply reply = test::serve(res, r);
      reply.chunk = 10000;
      reply.beforeRead = [&](std::size_t delivered) {
        if (delivered == 20000) seg->end.store(seg->current.load() - 5000);
      };
      return reply;
    });
    seg = b.segment(1, 0, 49999);
    ASSERT_TRUE(b.task->streamSegmentOnce(b.stop.get_token(), *b.part, *seg));
    EXPECT_EQ(seg->current.load(), 20000);
    EXPECT_EQ(b.task->downloaded.load(), 20000);
  }
  // The end moves into the middle of the next read: only the bytes up to it are written.
  {
    SegmentBench b([&](const HttpRequest& r, int) {
      FakeReply reply = test::serve(res, r);
      reply.chunk = 10000;
      reply.beforeRead = [&](std::size_t delivered) {
        if (delivered == 20000) seg->end.store(24999);
      };
      return reply;
    });
    seg = b.segment(1, 0, 49999);
    ASSERT_TRUE(b.task->streamSegmentOnce(b.stop.get_token(), *b.part, *seg));
    EXPECT_EQ(seg->current.load(), 25000);
    EXPECT_EQ(b.partBytes(0, 25001), res.data.substr(0, 25000) + '\0');  // nothing past the end
  }
}

TEST(SegmentTransferTest, FinishedSegmentMakesNoRequest) {
  SegmentBench b([](const HttpRequest&, int) { return FakeReply{500}; });
  auto seg = b.segment(1, 0, 99, 100);
  EXPECT_TRUE(b.task->downloadSegment(b.stop.get_token(), *b.part, *seg));
  EXPECT_EQ(b.client->requestCount(), 0);
}

TEST(SegmentTransferTest, CancellationEndsTransfersAndRetryWaitsAtOnce) {
  ServedResource res{test::patternBytes(100000)};
  // During a read that stalls.
  {
    SegmentBench b([&](const HttpRequest& r, int) {
      FakeReply reply = test::serve(res, r);
      reply.stallAfter = 30000;
      return reply;
    });
    auto seg = b.segment(1, 0, 99999);
    std::jthread pauser([&] {
      test::waitFor([&] { return seg->current.load() == 30000; });
      b.stop.request_stop();
    });
    auto r = b.task->downloadSegment(b.stop.get_token(), *b.part, *seg);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().isCancellation());
    EXPECT_EQ(b.client->requestCount(), 1);
    EXPECT_TRUE(b.logs(loglevel::kWarn).empty());
  }
  // During a 5-second retry wait (production timings).
  {
    SegmentBench b([](const HttpRequest&, int) { return FakeReply{503}; });
    b.task->timings = TransferTimings{};
    b.task->timings.retryDelayUnit = 5000ms;
    auto seg = b.segment(1, 0, 99999);
    std::atomic<bool> ended{false};
    SegmentOutcome result = SegmentOutcome::finished();
    std::jthread worker([&] {
      result = b.task->downloadSegment(b.stop.get_token(), *b.part, *seg);
      ended = true;
    });
    ASSERT_TRUE(test::waitFor([&] { return seg->getStatus() == SegmentStatus::Retrying; }));
    b.stop.request_stop();
    EXPECT_TRUE(test::waitFor([&] { return ended.load(); }, 1000ms));
    worker.join();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().isCancellation());
    EXPECT_EQ(b.client->requestCount(), 1);
  }
}

TEST(SegmentTransferTest, WithoutRangesARestartBeginsAtTheSegmentStart) {
  ServedResource res{test::patternBytes(60000, 3), false};
  SegmentBench b(
      [&](const HttpRequest& r, int index) {
        FakeReply reply = test::serve(res, r);
        if (index == 0) reply.failAfter = 25000;
        return reply;
      },
      {.totalSize = 60000, .acceptRanges = false});
  // Progress from an earlier run that the next reply cannot continue.
  auto seg = b.segment(1, 0, 59999, 12345);
  b.task->downloaded.store(12345);
  ASSERT_TRUE(b.task->downloadSegment(b.stop.get_token(), *b.part, *seg));
  EXPECT_EQ(b.client->ranges(), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(b.partBytes(0, res.data.size()), res.data);
  EXPECT_EQ(b.task->downloaded.load(), 60000);
}

TEST(SegmentTransferTest, ReplyIgnoringTheRangeIsNeverWrittenAtTheOffset) {
  ServedResource res{test::patternBytes(40000, 5), false};  // answers every range with 200
  SegmentBench b([&](const HttpRequest& r, int) { return test::serve(res, r); },
                 {.totalSize = 40000});
  auto seg = b.segment(2, 20000, 39999);
  auto r = b.task->downloadSegment(b.stop.get_token(), *b.part, *seg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.restartReason(), TransferRestart::RangesIgnored);
  EXPECT_EQ(b.client->requestCount(), 1);  // not retried: the run starts over differently
  EXPECT_EQ(seg->current.load(), 20000);
  EXPECT_EQ(test::readWholeFile(b.task->partPath), "");
}

TEST(SegmentTransferTest, ChangedResourceIsDetectedThroughIfRange) {
  ServedResource res{test::patternBytes(40000, 9), true, "\"v2\"", ""};
  SegmentBench b([&](const HttpRequest& r, int) { return test::serve(res, r); },
                 {.totalSize = 40000});
  b.task->record.etag = "\"v1\"";
  auto seg = b.segment(2, 20000, 39999, 25000);
  auto r = b.task->downloadSegment(b.stop.get_token(), *b.part, *seg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.restartReason(), TransferRestart::ResourceChanged);
  EXPECT_EQ(b.client->requests()[0].headers.get("If-Range"), "\"v1\"");
  EXPECT_EQ(seg->current.load(), 25000);
  EXPECT_EQ(test::readWholeFile(b.task->partPath), "");
}

TEST(SegmentTransferTest, FirstReplyRecordsTheValidators) {
  ServedResource res{test::patternBytes(1000), true, "\"abc\"", "Mon, 01 Jan 2024 00:00:00 GMT"};
  SegmentBench b([&](const HttpRequest& r, int) { return test::serve(res, r); },
                 {.totalSize = 1000});
  auto seg = b.segment(1, 0, 999);
  ASSERT_TRUE(b.task->downloadSegment(b.stop.get_token(), *b.part, *seg));
  EXPECT_EQ(b.task->record.etag, "\"abc\"");
  EXPECT_EQ(b.task->lastModified, "Mon, 01 Jan 2024 00:00:00 GMT");
  EXPECT_FALSE(b.client->requests()[0].headers.has("If-Range"));
}

}  // namespace
}  // namespace zephyn
