// Moving one segment's bytes from the server into the part file: one attempt over one
// connection, and the retries around it.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "base/messages.h"
#include "base/strings.h"
#include "engine/transfer/buffer_pool.h"
#include "engine/transfer/reply_status.h"
#include "engine/transfer/segment_reply.h"
#include "engine/task/task.h"
#include "net/redirect_policy.h"
#include "net/url.h"

namespace zephyn {
namespace {

// Per-segment speeds are measured over windows of at least this long, not per read.
inline constexpr std::chrono::milliseconds kSpeedWindow{250};

// The attempt's own signal: it fires with the run's, or when the stall watch cuts the attempt
// off because the network has brought nothing for too long. It also tells the watch when the
// attempt waits on the network: from its start and after each chunk, not while the chunk is
// paced by the limiters and written.
class AttemptSignal {
 public:
  AttemptSignal(std::stop_token run, SegmentState& segment, const Clock& clock)
      : run_(run), segment_(segment), link_(std::move(run), Forward{source_}) {
    segment_.watchAttempt(source_);
    waiting(clock.now());
  }
  ~AttemptSignal() {
    working();
    segment_.arrived.store(0, std::memory_order_relaxed);
    segment_.requestEnd.store(-1);
    segment_.watchAttempt(std::stop_source(std::nostopstate));
  }
  AttemptSignal(const AttemptSignal&) = delete;
  AttemptSignal& operator=(const AttemptSignal&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  void waiting(Clock::TimePoint now) {
    segment_.waitingSince.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  }
  void working() {
    segment_.waitingSince.store(SegmentState::kNotWaiting, std::memory_order_relaxed);
  }
  // What a failed step means: the signals may have aborted it in their own words.
  SegmentOutcome failedStep(const Error& error, FailureKind kind,
                            std::chrono::milliseconds stallLimit) const {
    if (run_.stop_requested()) return SegmentOutcome::cancelled();
    if (source_.stop_requested()) {
      return SegmentOutcome::failed(Error(say(
          Msg::Stalled, {fmt::format("{}", std::chrono::duration<double>(stallLimit).count())})));
    }
    if (error.isCancellation()) return SegmentOutcome::cancelled();
    // Retrying cannot make an untrusted certificate trusted.
    if (error.is(ErrorKind::CertificateRejected)) {
      return SegmentOutcome::failed(error, FailureKind::Permanent);
    }
    return SegmentOutcome::failed(error, kind);
  }

 private:
  struct Forward {
    std::stop_source target;
    void operator()() const { target.request_stop(); }
  };
  std::stop_token run_;
  SegmentState& segment_;
  std::stop_source source_;
  std::stop_callback<Forward> link_;
};

// Counts an attempt among those whose reply streams, while it lives.
class Delivering {
 public:
  explicit Delivering(std::atomic<std::int32_t>& count) : count_(count) { count_.fetch_add(1); }
  ~Delivering() { count_.fetch_sub(1); }
  Delivering(const Delivering&) = delete;
  Delivering& operator=(const Delivering&) = delete;

 private:
  std::atomic<std::int32_t>& count_;
};

// Collects the first bytes of a reply that asked again for the bytes below its offset.
class BytesBelow {
 public:
  explicit BytesBelow(std::int64_t count) : wanted_(static_cast<std::size_t>(count)) {}
  bool complete() const { return have_ == wanted_; }
  bool wanted() const { return wanted_ > 0; }
  std::int64_t missing() const { return static_cast<std::int64_t>(wanted_ - have_); }
  // Keeps what it still wants from the front of `data`; gives the rest back.
  std::span<const char> take(std::span<const char> data) {
    const std::size_t n = std::min(data.size(), wanted_ - have_);
    std::memcpy(bytes_.data() + have_, data.data(), n);
    have_ += n;
    return data.subspan(n);
  }
  std::span<const char> bytes() const { return std::span<const char>(bytes_.data(), have_); }

 private:
  std::array<char, kOverlapCheckBytes> bytes_;
  std::size_t wanted_;
  std::size_t have_ = 0;
};

// A failed send or read in the user's words where the reply's framing is at fault; the
// client's error stays as the cause.
Error inWords(const Error& error, const SegmentState& segment) {
  if (error.is(ErrorKind::MalformedReply)) {
    return Error::wrapping(say(Msg::MalformedReply, {error.message()}), error);
  }
  if (error.is(ErrorKind::ReplyCut)) {
    const std::int64_t e = segment.end.load();
    if (e < 0) return Error::wrapping(say(Msg::ReplyCutUnknownLength), error);
    return Error::wrapping(say(Msg::ReplyCut, {e - segment.current.load() + 1}), error);
  }
  return error;
}

}  // namespace

// What an attempt reads of the task when it starts.
struct DownloadTask::AttemptFacts {
  std::string url;         // the task's own address
  std::string address;     // where the attempt asks: the final address of its redirects when known
  std::string requestUrl;  // the address as sent: with the user and password of `url`
                           // when it is their origin
  bool credentials = false;  // the caller's credentials may go there: it is their origin
  bool acceptRanges = false;
  bool resumed = false;
  SharedHeaders headers;
  std::string etag;
  std::string lastModified;
};

namespace {

// A ranged attempt asks for its range in pieces over its one connection, each at most the
// lower half of what is left (the part a split would leave it), so that a cut lies beyond the
// request under way: the request then ends where the shortened range ends, and the server has
// sent nothing past it. Halving keeps the requests few; the cap bounds a request of a huge range.
inline constexpr std::int64_t kMaxRequestBytes = 64 * 1048576;

// The last byte a request from `offset` asks for, of a range that ends at `end`.
std::int64_t requestLast(std::int64_t offset, std::int64_t end) {
  const std::int64_t left = end - offset;
  if (left < kMinRemainingToSplit) return end;  // never cut: one request
  return offset + std::min(kMaxRequestBytes, left / 2) - 1;
}

HttpRequest buildSegmentRequest(const DownloadTask::AttemptFacts& facts, std::int64_t from,
                                std::int64_t end) {
  HttpRequest request;
  request.method = "GET";
  request.url = facts.requestUrl;
  request.headers.set("User-Agent", kEngineUserAgent);
  request.headers.set("Accept", "*/*");
  if (facts.headers) {
    for (const auto& [name, value] : *facts.headers) {
      if (isBlank(name) || isBlank(value)) continue;
      if (!facts.credentials && isCredentialHeader(trimView(name))) continue;
      request.headers.set(canonicalHeaderKey(trimView(name)), value);
    }
  }
  // The file as stored, whatever the caller asked for: its size is the probed size, and its
  // ranges are ranges of the file, not of a compressed form that may differ per reply.
  request.headers.set("Accept-Encoding", "identity");
  if (facts.acceptRanges && end >= 0) {
    request.headers.set("Range", fmt::format("bytes={}-{}", from, end));
    // A changed resource then comes back whole instead of as a range of the new version.
    if (auto validator = ifRangeValidator(facts.etag, facts.lastModified); !validator.empty()) {
      request.headers.set("If-Range", validator);
    }
  }
  return request;
}

}  // namespace

SegmentOutcome DownloadTask::downloadSegment(std::stop_token stop, const PartFile& file,
                                             SegmentState& segment) {
  // Only an attempt that gets further than every earlier one renews the retries: a reply that
  // starts again from the first byte (no ranges) and breaks off at the same place each time
  // would otherwise be asked for again for ever.
  std::int64_t furthest = segment.current.load();
  int retry = 0;               // retries since the segment last got further
  bool askedOriginal = false;  // the original address was asked again since then
  std::optional<std::chrono::milliseconds> pause;  // before the next attempt
  for (;;) {
    if (stop.stop_requested()) return SegmentOutcome::cancelled();
    if (segment.isFinished()) return SegmentOutcome::finished();
    if (pause) {
      segment.retries.store(retry);
      segment.setStatus(SegmentStatus::Retrying);
      addLog(loglevel::kWarn, say(Msg::LogSegmentRetry, {segment.id, retry, kMaxSegmentRetries}));
      if (!clock->sleepFor(stop, *pause)) return SegmentOutcome::cancelled();
    }
    segment.setStatus(SegmentStatus::Streaming);
    const auto began = clock->now();
    SegmentOutcome once = streamSegmentOnce(stop, file, segment);
    if (once.kind() != SegmentOutcome::Kind::Failed) return once;
    if (stop.stop_requested()) return SegmentOutcome::cancelled();
    switch (once.failure()) {
      case FailureKind::DiskFault:
      case FailureKind::Permanent:
        return once;
      case FailureKind::AddressGone:
        if (askedOriginal) return SegmentOutcome::failed(once.error(), FailureKind::Permanent);
        askedOriginal = true;
        pause.reset();
        continue;
      case FailureKind::Refused:
        if (parkWhileOthersDeliver(segment)) return SegmentOutcome::parked();
        break;
      case FailureKind::Retryable:
        break;
    }
    if (const std::int64_t reached = segment.current.load(); reached > furthest) {
      furthest = reached;
      retry = 0;
      askedOriginal = false;
    }
    if (++retry > kMaxSegmentRetries) {
      return SegmentOutcome::failed(Error::wrapping(
          say(Msg::RetriesSpent, {segment.id, once.error().message()}), once.error()));
    }
    std::chrono::milliseconds wait = retryDelay(timings, retry);
    if (once.progressed()) {
      // A long attempt that broke is taken up again at once; a server that breaks every
      // connection right away is still asked at most once per delay.
      const auto lasted =
          std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - began);
      wait = std::max(wait - lasted, std::chrono::milliseconds(0));
    }
    pause = std::max(wait, once.retryAfter());
  }
}

DownloadTask::AttemptFacts DownloadTask::attemptFacts() const {
  std::shared_lock lock(mu);
  AttemptFacts facts;
  facts.url = record.url;
  facts.address = record.finalUrl.empty() ? record.url : record.finalUrl;
  facts.requestUrl = facts.address;
  if (auto given = parseUrl(record.url)) {
    if (auto target = parseUrl(facts.address)) {
      const CredentialScope scope = credentialScope(*given, *target);
      if (scope.url != target->text) facts.requestUrl = scope.url;
      facts.credentials = scope.credentials;
    }
  }
  facts.acceptRanges = record.acceptRanges;
  facts.resumed = resumedPhase_;
  facts.headers = headers;
  facts.etag = record.etag;
  facts.lastModified = lastModified;
  return facts;
}

// What an attempt carries from one of its requests to the next.
struct DownloadTask::AttemptRun {
  AttemptRun(std::stop_token stop, const PartFile& file, SegmentState& segment, const Clock& clock)
      : stop(stop),
        file(file),
        segment(segment),
        signal(stop, segment, clock),
        windowStart(clock.now()) {}

  // A failed step, with whether the attempt wrote bytes before it.
  SegmentOutcome failed(const Error& error, FailureKind kind,
                        std::chrono::milliseconds stallLimit) const {
    return signal.failedStep(error, kind, stallLimit).progressed(wrote);
  }

  std::stop_token stop;
  const PartFile& file;
  SegmentState& segment;
  AttemptSignal signal;
  std::optional<Delivering> delivering;    // from the first reply that streams
  std::optional<BufferPool::Lease> lease;  // from the first reply that streams
  Clock::TimePoint windowStart;            // of the speed window
  std::int64_t windowBytes = 0;
  bool received = false;  // a body byte came
  bool wrote = false;     // a byte went into the part file
};

SegmentOutcome DownloadTask::streamSegmentOnce(std::stop_token stop, const PartFile& file,
                                               SegmentState& segment) {
  if (segment.isFinished()) return SegmentOutcome::finished();
  const AttemptFacts facts = attemptFacts();
  const bool ranged = facts.acceptRanges && segment.end.load() >= 0;
  // A request without "Range" is answered from the resource's first byte, so the segment starts
  // over too.
  if (!ranged && segment.current.load() > segment.start) {
    downloaded.fetch_sub(segment.contributedBytes());
    segment.current.store(segment.start);
    digestWatch.rewriting(segment.start);
  }

  AttemptRun run(stop, file, segment, *clock);
  // One request per pass; a ranged attempt goes on over the same connection until the range is
  // complete.
  for (;;) {
    if (stop.stop_requested()) return SegmentOutcome::cancelled();
    const std::int64_t offset = segment.current.load();
    std::int64_t last = -1;  // the request's last byte; -1: it runs to the end of the stream
    if (ranged) {
      last = requestLast(offset, segment.end.load());
      segment.requestEnd.store(last);
      // A split that came between the two reads may not have seen this request.
      last = std::min(last, segment.end.load());
      if (last < offset) return SegmentOutcome::finished();
    }
    // The bytes just below the offset come again, to be compared with what the part file holds.
    const std::int64_t from =
        ranged ? std::max<std::int64_t>(0, offset - kOverlapCheckBytes) : offset;

    run.signal.waiting(clock->now());
    auto sent = client->send(buildSegmentRequest(facts, from, last), run.signal.token());
    if (!sent) {
      // A reply the server got wrong is no sign that it limits connections.
      const bool turnedAway = !run.received && !sent.error().is(ErrorKind::MalformedReply);
      return run.failed(inWords(sent.error(), segment),
                        turnedAway ? FailureKind::Refused : FailureKind::Retryable,
                        timings.stallLimit);
    }
    std::unique_ptr<HttpResponse> reply = std::move(*sent);
    if (reply->status >= 400) return errorStatusOutcome(*reply, facts).progressed(run.wrote);
    if (auto refused = acceptReply(*reply, facts.address, ranged, from, segment)) {
      return refused->progressed(run.wrote);
    }
    if (!run.delivering) run.delivering.emplace(deliveringAttempts_);
    if (auto ended = streamReply(run, *reply, from, last)) return *ended;
  }
}

std::optional<SegmentOutcome> DownloadTask::streamReply(AttemptRun& run, HttpResponse& reply,
                                                        std::int64_t from, std::int64_t last) {
  SegmentState& segment = run.segment;
  BytesBelow below(segment.current.load() - from);
  for (;;) {
    if (run.stop.stop_requested()) return SegmentOutcome::cancelled();
    if (segment.isFinished()) return SegmentOutcome::finished();

    // No more than the request still brings, and never beyond the range's end: a victim of a
    // split takes nothing beyond its new end from the connection, which then closes.
    std::int64_t needed = -1;  // -1: as much as comes
    if (const std::int64_t end = segment.end.load(); end >= 0) {
      const std::int64_t upTo = last >= 0 ? std::min(end, last) : end;
      needed = below.missing() + (upTo - segment.current.load() + 1);
      if (needed <= 0) {
        if (upTo == end) return SegmentOutcome::finished();
        return std::nullopt;  // the request is complete
      }
    }
    // Before the read, which drains what is there.
    const std::int64_t atHand = reply.bufferedBytes();
    segment.arrived.store(atHand, std::memory_order_relaxed);
    // A connection that waits holds no buffer: hundreds of slow ones would each pin one.
    if (atHand == 0) run.lease.reset();
    std::span<char> room;
    auto takeBuffer = [&] {
      if (!run.lease) run.lease.emplace(BufferPool::shared().acquireForReading());
      room = run.lease->span();
      if (needed >= 0 && std::cmp_less(needed, room.size())) {
        room = room.first(static_cast<std::size_t>(needed));
      }
      return room;
    };
    BodyRead got = reply.readOnArrival(HttpResponse::BufferSource(takeBuffer));
    run.signal.working();
    std::span<const char> data = std::span<const char>(room).first(got.bytes);
    run.received = run.received || !data.empty();
    std::int64_t paced = 0;  // bytes the limiters are owed for this read
    if (!below.complete() && !data.empty()) {
      const std::size_t before = data.size();
      data = below.take(data);
      paced += static_cast<std::int64_t>(before - data.size());
      if (below.complete()) {
        if (auto mismatch = checkOverlap(run.file, from, below.bytes())) return *mismatch;
      }
    }
    std::int64_t c = 0;
    std::int64_t e = -1;
    std::int64_t n = 0;
    if (!data.empty()) {
      // A split may have lowered the end meanwhile.
      e = segment.end.load();
      c = segment.current.load();
      n = static_cast<std::int64_t>(data.size());
      if (e >= 0) {
        const std::int64_t remaining = e - c + 1;
        if (remaining <= 0) return SegmentOutcome::finished();
        n = std::min(n, remaining);
      }
      paced += n;
    }
    if (n > 0) {
      if (auto written = run.file.writeAt(data.first(static_cast<std::size_t>(n)), c); !written) {
        // Bytes already written are gone from the file: the run gets them back first.
        if (const PartFileDamage damage = run.file.damage(); damage != PartFileDamage::None) {
          return SegmentOutcome::startOver(restartFor(damage), written.error());
        }
        const FailureKind kind =
            run.file.diskFault() != 0 ? FailureKind::DiskFault : FailureKind::Retryable;
        return run.failed(written.error(), kind, timings.stallLimit);
      }
    }
    if (auto waited = waitForLimiters(run, paced); !waited) {
      return run.failed(waited.error(), FailureKind::Retryable, timings.stallLimit);
    }
    if (n > 0) {
      // Only after the write, and after the limiters have let the bytes pass: a saved offset
      // never claims bytes the file does not hold.
      segment.current.fetch_add(n);
      downloaded.fetch_add(n);
      run.wrote = true;
      run.windowBytes += n;
    }
    const auto now = clock->now();
    run.signal.waiting(now);
    if (n > 0) {
      if (now - run.windowStart >= kSpeedWindow) {
        const double seconds = std::chrono::duration<double>(now - run.windowStart).count();
        segment.speedBps.store(
            static_cast<std::int64_t>(static_cast<double>(run.windowBytes) / seconds));
        run.windowStart = now;
        run.windowBytes = 0;
      }
      if (e >= 0 && e < c + n) return SegmentOutcome::finished();
    }

    const bool endOfStream =
        got.endOfStream || (got.error && got.error->is(ErrorKind::EndOfStream));
    if (got.error && !endOfStream) {
      // A connection reset before its first byte is the server turning it away.
      return run.failed(inWords(*got.error, segment),
                        run.received ? FailureKind::Retryable : FailureKind::Refused,
                        timings.stallLimit);
    }
    if (endOfStream) {
      e = segment.end.load();
      c = segment.current.load();
      if (e < 0 || c > e) return SegmentOutcome::finished();
      if (last >= 0 && c > last) return std::nullopt;  // the request is complete
      return SegmentOutcome::failed(Error(say(Msg::ReplyCut, {e - c + 1}))).progressed(run.wrote);
    }
  }
}

Status DownloadTask::waitForLimiters(AttemptRun& run, std::int64_t bytes) {
  if (bytes == 0) return {};
  const std::array<RateLimiter*, 2> limiters = {globalLimiter.get(), taskLimiter.get()};
  // The bytes are in the file already: a connection that waits for the limits holds no buffer.
  if (std::ranges::any_of(limiters, [](RateLimiter* l) { return l && l->GetLimit() > 0; })) {
    run.lease.reset();
  }
  for (RateLimiter* limiter : limiters) {
    if (limiter == nullptr) continue;
    if (auto waited = limiter->Wait(run.stop, bytes); !waited) return waited;
  }
  return {};
}

SegmentOutcome DownloadTask::errorStatusOutcome(const HttpResponse& reply,
                                                const AttemptFacts& facts) {
  Error error(fmt::format("HTTP {}", reply.status));
  if (facts.address != facts.url && looksGone(reply.status)) {
    forgetFinalAddress(facts.address, reply.status);
    return SegmentOutcome::failed(error, FailureKind::AddressGone);
  }
  FailureKind kind = FailureKind::Retryable;
  switch (classifyErrorStatus(reply.status, facts.resumed)) {
    case ErrorStatus::Permanent:
      return SegmentOutcome::failed(error, FailureKind::Permanent);
    case ErrorStatus::ResourceChanged:
      return SegmentOutcome::startOver(TransferRestart::ResourceChanged, error);
    case ErrorStatus::Refused:
      kind = FailureKind::Refused;
      break;
    case ErrorStatus::Retry:
      break;
  }
  SegmentOutcome outcome = SegmentOutcome::failed(error, kind);
  if (honoursRetryAfter(reply.status)) {
    if (auto value = reply.headers.get("Retry-After")) {
      if (auto wait = retryAfterWait(*value, clock->wallNow())) outcome.retryAfter(*wait);
    }
  }
  return outcome;
}

void DownloadTask::forgetFinalAddress(const std::string& address, int status) {
  {
    std::unique_lock lock(mu);
    // Another worker may have found the next one already.
    if (record.finalUrl != address) return;
    record.finalUrl.clear();
    appendLogLocked(loglevel::kWarn, say(Msg::LogAddressRenewed, {status, record.url}));
  }
}

// Checks the reply against what was asked and what the task already holds, under the task's
// lock so that two workers' first replies are compared with each other too; the first reply's
// validators and final address are recorded for the others, and for a resume.
std::optional<SegmentOutcome> DownloadTask::acceptReply(const HttpResponse& reply,
                                                        const std::string& asked, bool ranged,
                                                        std::int64_t from, SegmentState& seg) {
  std::unique_lock lock(mu);
  const SegmentRequestFacts facts{ranged, from, record.totalSize, record.etag, lastModified};
  const auto wrongRange = [&] {
    return Error(
        say(Msg::WrongRange, {reply.status, reply.headers.get("Content-Range").value_or("-")}));
  };
  switch (judgeSegmentReply(facts, reply.status, reply.headers, reply.contentLength)) {
    case ReplyVerdict::WrongRange:
      return SegmentOutcome::failed(wrongRange());
    case ReplyVerdict::RangesIgnored:
      return SegmentOutcome::startOver(TransferRestart::RangesIgnored, wrongRange());
    case ReplyVerdict::ResourceChanged:
      return SegmentOutcome::startOver(TransferRestart::ResourceChanged, wrongRange());
    case ReplyVerdict::Accept:
      break;
  }
  // One whole reply is one version: its declared length is the resource's length. A longer one
  // than the size the run was given room for is never written, and a shorter one means another
  // version than the one the size came from.
  const bool whole = !ranged && seg.start == 0 && reply.contentLength >= 0 && seg.end.load() >= 0;
  if (whole && reply.contentLength > seg.end.load() + 1) {
    return SegmentOutcome::failed(
        Error(say(Msg::ReplyLonger, {reply.contentLength, seg.end.load() + 1})));
  }
  if (whole && reply.contentLength < seg.end.load() + 1) {
    return SegmentOutcome::startOver(
        TransferRestart::ResourceChanged,
        Error(say(Msg::ReplyShorter, {reply.contentLength, seg.end.load() + 1})));
  }
  if (record.etag.empty()) record.etag = trim(reply.headers.get("ETag").value_or(""));
  if (lastModified.empty()) lastModified = trim(reply.headers.get("Last-Modified").value_or(""));
  // Later attempts go straight to where the redirects led.
  if (record.finalUrl.empty() && asked == record.url && !reply.finalUrl.empty()) {
    record.finalUrl = reply.finalUrl;
  }
  if (auto coding = reply.headers.get("Content-Encoding");
      coding && !isBlank(*coding) && !equalsIgnoreCase(trimView(*coding), "identity") &&
      !encodingNoted_) {
    encodingNoted_ = true;
    appendLogLocked(loglevel::kWarn, say(Msg::LogEncoding, {trim(*coding)}));
  }
  return std::nullopt;
}

}  // namespace zephyn
