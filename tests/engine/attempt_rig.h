#pragma once
// Segment attempts without a task: the rig plays the task's part in them.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/task/task_log.h"
#include "engine/transfer/overlap_check.h"
#include "engine/transfer/segment_attempt.h"
#include "engine/transfer/segment_book.h"
#include "engine/transfer/segment_reply.h"
#include "engine/transfer/stall_watch.h"
#include "fake_http.h"
#include "task_fixture.h"

namespace zephyn::test {

// Attempts at a task's segments over a fake server (or a real client), with the part file in a
// temporary folder: the rig stands for the task, keeping the segments, the facts the attempts
// read and what they tell, as the task does.
class AttemptRig : public AttemptReporter {
 public:
  explicit AttemptRig(FakeHandler handler, TaskShape shape = {})
      : AttemptRig(std::make_shared<FakeHttpClient>(std::move(handler)), shape) {
    client = std::static_pointer_cast<FakeHttpClient>(http);
  }
  AttemptRig(std::shared_ptr<HttpClient> httpClient, TaskShape shape)
      : http(std::move(httpClient)),
        partPath(dir.file(shape.fileName) + std::string(kPartFileSuffix)),
        ranges_(shape.acceptRanges) {
    ledger.url = shape.url;
    ledger.totalSize = shape.totalSize;
    auto opened = PartFile::createNew(partPath);
    EXPECT_TRUE(opened && *opened);
    part.emplace(std::move(**opened));
  }
  std::shared_ptr<SegmentState> segment(std::int64_t id, std::int64_t start, std::int64_t end,
                                        std::int64_t current = -1) {
    auto s = std::make_shared<SegmentState>(id, start, current < 0 ? start : current, end,
                                            SegmentStatus::Streaming, 0);
    std::lock_guard lock(mu_);
    segments_.push_back(s);
    book_ = SegmentBook(segments_);
    return s;
  }
  SegmentOutcome download(SegmentState& seg) {
    return attempt(seg).downloadSegment(stop.get_token());
  }
  SegmentOutcome once(SegmentState& seg) {
    return attempt(seg).streamSegmentOnce(stop.get_token());
  }
  SegmentOutcome download(SegmentState& seg, const PartFile& file) {
    return SegmentAttempt(tools(file), *this, seg).downloadSegment(stop.get_token());
  }
  // Cuts off attempts that wait too long, as a task's transfer phase does.
  void watchStalls(std::stop_token t) {
    runStallWatch(t, *clock, timings.stallLimit, [this](std::int64_t due) {
      std::lock_guard lock(mu_);
      return book_.waitingSince(due);
    });
  }
  // The part file keeps one byte beyond the furthest write, cut off when the download ends.
  std::string partBytes(std::size_t offset, std::size_t n) {
    return readWholeFile(partPath).substr(offset, n);
  }
  std::vector<std::string> logs(std::string_view level) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [l, message] : logs_) {
      if (l == level) out.push_back(message);
    }
    return out;
  }
  std::int64_t downloaded() const { return downloaded_.load(); }
  // Work for a connection that has none, as a task's worker asks for it.
  std::shared_ptr<SegmentState> takeWork() {
    std::lock_guard lock(mu_);
    return book_.takeWork(ranges_, ledger.totalSize).segment;
  }
  ReplyLedger recorded() {
    std::lock_guard lock(mu_);
    return ledger;
  }

  TempDir dir;
  std::shared_ptr<HttpClient> http;
  std::shared_ptr<FakeHttpClient> client;  // the fake one, when there is
  std::string partPath;
  std::optional<PartFile> part;
  std::stop_source stop;
  std::shared_ptr<const Clock> clock = systemClock();
  TransferTimings timings = fastTimings();
  std::shared_ptr<RateLimiter> limiter = NewRateLimiter(0, systemClock());
  SharedHeaders headers;
  ReplyLedger ledger;  // the task's facts of the resource; set before the first attempt
  std::atomic<std::int64_t> downloaded_{0};

 private:
  AttemptTools tools(const PartFile& file) {
    return AttemptTools{*http, file, limiter.get(), nullptr, *clock, timings};
  }
  SegmentAttempt attempt(SegmentState& seg) { return SegmentAttempt(tools(*part), *this, seg); }

  AttemptFacts attemptFacts() const override {
    std::lock_guard lock(mu_);
    AttemptFacts facts;
    facts.url = ledger.url;
    facts.address = ledger.finalUrl.empty() ? ledger.url : ledger.finalUrl;
    facts.requestUrl = facts.address;
    facts.credentials = true;
    facts.acceptRanges = ranges_;
    facts.headers = headers;
    facts.etag = ledger.etag;
    facts.lastModified = ledger.lastModified;
    return facts;
  }
  void log(std::string_view level, std::string message) override {
    std::lock_guard lock(mu_);
    logs_.emplace_back(std::string(level), std::move(message));
  }
  std::optional<SegmentOutcome> admitReply(const HttpResponse& reply, const std::string& asked,
                                           bool ranged, std::int64_t from,
                                           SegmentState& seg) override {
    std::lock_guard lock(mu_);
    std::optional<std::string> note;
    auto refused = admitSegmentReply(ledger, reply, asked, ranged, from, seg, note);
    if (note) logs_.emplace_back(std::string(loglevel::kWarn), std::move(*note));
    return refused;
  }
  void finalAddressGone(const std::string& address, int) override {
    std::lock_guard lock(mu_);
    if (ledger.finalUrl == address) ledger.finalUrl.clear();
  }
  bool handBack(SegmentState&) override { return false; }
  std::optional<SegmentOutcome> checkOverlap(const PartFile& file, std::int64_t at,
                                             std::span<const char> bytes) override {
    {
      std::lock_guard lock(mu_);
      if (!book_.holds(at, at + static_cast<std::int64_t>(bytes.size()))) return std::nullopt;
    }
    std::optional<std::string> note;
    auto mismatch = compareOverlap(file, at, bytes, note);
    if (note) log(loglevel::kWarn, std::move(*note));
    return mismatch;
  }
  void startingOver(SegmentState& seg) override {
    downloaded_.fetch_sub(seg.contributedBytes());
    seg.current.store(seg.start);
  }
  void wrote(std::int64_t bytes) override { downloaded_.fetch_add(bytes); }
  void delivering(bool) override {}

  mutable std::mutex mu_;
  bool ranges_;
  SegmentList segments_;
  SegmentBook book_;
  std::vector<std::pair<std::string, std::string>> logs_;
};

}  // namespace zephyn::test
