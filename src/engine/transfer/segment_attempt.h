#pragma once
// One connection's transfer of one segment's range: its requests, the replies it accepts, the
// limiters' waits, the writes into the part file, the stall watch's hold on it, and the retries
// around it. An attempt is built from what it works with and a narrow reporter through which it
// reads its task's facts and tells the task what happened, so that it runs without a task too.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "engine/task/task_record.h"
#include "engine/transfer/part_file.h"
#include "engine/transfer/rate_limiter.h"
#include "engine/transfer/segment.h"
#include "engine/transfer/segment_outcome.h"
#include "net/http_client.h"

namespace zephyn {

// Retries after the first attempt of a segment, and after each attempt that got it further
// than any before.
inline constexpr int kMaxSegmentRetries = 6;
// Bytes below its offset that a ranged request asks for again, to be compared with the part file.
inline constexpr std::int64_t kOverlapCheckBytes = 4096;

// The waits of a run. Production keeps the defaults; tests shorten them.
struct TransferTimings {
  std::chrono::milliseconds retryDelayUnit{400};  // retry i waits i * i units ...
  std::chrono::milliseconds retryDelayCap{5000};  // ... but at most this long
  std::chrono::milliseconds tickInterval{250};
  std::chrono::milliseconds pauseWaitLimit{2000};
  // An attempt that waits this long for a byte (its reply's head included) is given up.
  std::chrono::milliseconds stallLimit{30000};
};
// 400, 1600, 3600, 5000, 5000, 5000 ms with the defaults.
std::chrono::milliseconds retryDelay(const TransferTimings& timings, int retry);

// What an attempt reads of its task when it starts.
struct AttemptFacts {
  std::string url;         // the task's own address
  std::string address;     // where the attempt asks: the final address of its redirects when known
  std::string requestUrl;  // the address as sent: with the user and password of `url` when it
                           // is their origin
  bool credentials = false;  // the caller's credentials may go there: it is their origin
  bool acceptRanges = false;
  bool resumed = false;  // the ranges come from segments stored by an earlier run
  SharedHeaders headers;
  std::string etag;
  std::string lastModified;
};

// What a segment's attempts tell their task, and the little they ask of it. Called from the
// attempt's thread, with no lock of the attempt's held.
class AttemptReporter {
 public:
  virtual ~AttemptReporter() = default;
  virtual AttemptFacts attemptFacts() const = 0;
  virtual void log(std::string_view level, std::string message) = 0;
  // Null when the reply to a request sent to `asked` for the range from `from` may be written;
  // otherwise how the attempt ends. The first accepted reply's validators and final address are
  // recorded for the other attempts.
  virtual std::optional<SegmentOutcome> admitReply(const HttpResponse& reply,
                                                   const std::string& asked, bool ranged,
                                                   std::int64_t from, SegmentState& segment) = 0;
  // The final address answered as if the file were gone: the next attempt asks the original.
  virtual void finalAddressGone(const std::string& address, int status) = 0;
  // Hands the range back, to wait for another connection, when other attempts of the task
  // stream; false when none does.
  virtual bool handBack(SegmentState& segment) = 0;
  // The bytes a reply sent for [at, at + size) again: compared with the part file now when it
  // holds them, else kept for later. A mismatch restarts the transfer.
  virtual std::optional<SegmentOutcome> checkOverlap(const PartFile& file, std::int64_t at,
                                                     std::span<const char> bytes) = 0;
  // The segment starts over from its first byte: what it held no longer counts.
  virtual void startingOver(SegmentState& segment) = 0;
  // `bytes` more are in the part file.
  virtual void wrote(std::int64_t bytes) = 0;
  // An attempt's reply begins or stops streaming.
  virtual void delivering(bool streaming) = 0;
};

// What an attempt works with; all of it outlives the attempt.
struct AttemptTools {
  HttpClient& client;
  const PartFile& file;
  RateLimiter* globalLimiter = nullptr;  // either may be absent
  RateLimiter* taskLimiter = nullptr;
  const Clock& clock;
  const TransferTimings& timings;
};

class SegmentAttempt {
 public:
  SegmentAttempt(const AttemptTools& tools, AttemptReporter& reporter, SegmentState& segment)
      : tools_(tools), reporter_(reporter), segment_(segment) {}

  // Transfers the segment's remaining range, with up to 6 retries after the last attempt that
  // got it further.
  SegmentOutcome downloadSegment(std::stop_token stop);
  // One attempt over one connection, from the segment's current offset to its end (a ranged
  // one in several requests).
  SegmentOutcome streamSegmentOnce(std::stop_token stop);

 private:
  struct Run;  // what an attempt carries from one of its requests to the next
  // Streams one reply into the part file up to `last` (-1: to the end of the stream): null once
  // that request is complete and the range is not; otherwise how the attempt ends.
  std::optional<SegmentOutcome> streamReply(Run& run, HttpResponse& reply, std::int64_t from,
                                            std::int64_t last);
  // Waits until the global and then the task's limit let `bytes` pass.
  Status waitForLimiters(Run& run, std::int64_t bytes);
  SegmentOutcome errorStatusOutcome(const HttpResponse& reply, const AttemptFacts& facts);

  AttemptTools tools_;
  AttemptReporter& reporter_;
  SegmentState& segment_;
};

}  // namespace zephyn
