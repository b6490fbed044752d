// Moving one segment's bytes from the server into the part file: one attempt over one
// connection, and the retries around it.
#include "engine/transfer/segment_attempt.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "base/messages.h"
#include "base/strings.h"
#include "engine/task/task_log.h"
#include "engine/transfer/buffer_pool.h"
#include "engine/transfer/reply_status.h"
#include "engine/transfer/segment_reply.h"
#include "net/redirect_policy.h"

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
  explicit Delivering(AttemptReporter& reporter) : reporter_(reporter) {
    reporter_.delivering(true);
  }
  ~Delivering() { reporter_.delivering(false); }
  Delivering(const Delivering&) = delete;
  Delivering& operator=(const Delivering&) = delete;

 private:
  AttemptReporter& reporter_;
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

HttpRequest buildSegmentRequest(const AttemptFacts& facts, std::int64_t from, std::int64_t end) {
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

std::chrono::milliseconds retryDelay(const TransferTimings& timings, int retry) {
  return std::min(timings.retryDelayUnit * (retry * retry), timings.retryDelayCap);
}

SegmentOutcome SegmentAttempt::downloadSegment(std::stop_token stop) {
  SegmentState& segment = segment_;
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
      reporter_.log(loglevel::kWarn,
                    say(Msg::LogSegmentRetry, {segment.id, retry, kMaxSegmentRetries}));
      if (!tools_.clock.sleepFor(stop, *pause)) return SegmentOutcome::cancelled();
    }
    segment.setStatus(SegmentStatus::Streaming);
    const auto began = tools_.clock.now();
    SegmentOutcome once = streamSegmentOnce(stop);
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
        if (reporter_.handBack(segment)) return SegmentOutcome::parked();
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
    std::chrono::milliseconds wait = retryDelay(tools_.timings, retry);
    if (once.progressed()) {
      // A long attempt that broke is taken up again at once; a server that breaks every
      // connection right away is still asked at most once per delay.
      const auto lasted =
          std::chrono::duration_cast<std::chrono::milliseconds>(tools_.clock.now() - began);
      wait = std::max(wait - lasted, std::chrono::milliseconds(0));
    }
    pause = std::max(wait, once.retryAfter());
  }
}

struct SegmentAttempt::Run {
  Run(std::stop_token stop, const PartFile& file, SegmentState& segment, const Clock& clock)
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

SegmentOutcome SegmentAttempt::streamSegmentOnce(std::stop_token stop) {
  SegmentState& segment = segment_;
  if (segment.isFinished()) return SegmentOutcome::finished();
  const AttemptFacts facts = reporter_.attemptFacts();
  const bool ranged = facts.acceptRanges && segment.end.load() >= 0;
  // A request without "Range" is answered from the resource's first byte, so the segment starts
  // over too.
  if (!ranged && segment.current.load() > segment.start) reporter_.startingOver(segment);

  Run run(stop, tools_.file, segment, tools_.clock);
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

    run.signal.waiting(tools_.clock.now());
    auto sent = tools_.client.send(buildSegmentRequest(facts, from, last), run.signal.token());
    if (!sent) {
      // A reply the server got wrong is no sign that it limits connections.
      const bool turnedAway = !run.received && !sent.error().is(ErrorKind::MalformedReply);
      return run.failed(inWords(sent.error(), segment),
                        turnedAway ? FailureKind::Refused : FailureKind::Retryable,
                        tools_.timings.stallLimit);
    }
    std::unique_ptr<HttpResponse> reply = std::move(*sent);
    if (reply->status >= 400) return errorStatusOutcome(*reply, facts).progressed(run.wrote);
    if (auto refused = reporter_.admitReply(*reply, facts.address, ranged, from, segment)) {
      return refused->progressed(run.wrote);
    }
    if (!run.delivering) run.delivering.emplace(reporter_);
    if (auto ended = streamReply(run, *reply, from, last)) return *ended;
  }
}

std::optional<SegmentOutcome> SegmentAttempt::streamReply(Run& run, HttpResponse& reply,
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
        if (auto mismatch = reporter_.checkOverlap(run.file, from, below.bytes())) {
          return *mismatch;
        }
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
        return run.failed(written.error(), kind, tools_.timings.stallLimit);
      }
    }
    if (auto waited = waitForLimiters(run, paced); !waited) {
      return run.failed(waited.error(), FailureKind::Retryable, tools_.timings.stallLimit);
    }
    if (n > 0) {
      // Only after the write, and after the limiters have let the bytes pass: a saved offset
      // never claims bytes the file does not hold.
      segment.current.fetch_add(n);
      reporter_.wrote(n);
      run.wrote = true;
      run.windowBytes += n;
    }
    const auto now = tools_.clock.now();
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
                        tools_.timings.stallLimit);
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

Status SegmentAttempt::waitForLimiters(Run& run, std::int64_t bytes) {
  if (bytes == 0) return {};
  const std::array<RateLimiter*, 2> limiters = {tools_.globalLimiter, tools_.taskLimiter};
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

SegmentOutcome SegmentAttempt::errorStatusOutcome(const HttpResponse& reply,
                                                  const AttemptFacts& facts) {
  Error error(fmt::format("HTTP {}", reply.status));
  if (facts.address != facts.url && looksGone(reply.status)) {
    reporter_.finalAddressGone(facts.address, reply.status);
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
      if (auto wait = retryAfterWait(*value, tools_.clock.wallNow())) outcome.retryAfter(*wait);
    }
  }
  return outcome;
}

}  // namespace zephyn
