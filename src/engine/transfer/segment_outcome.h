#pragma once
// How one segment's transfer ended, as the transfer reports it to its run: the run, not the
// transfer, decides what follows.
#include <chrono>
#include <utility>

#include "base/error.h"
#include "engine/transfer/part_file.h"

namespace zephyn {

// Why a transfer has to start over within the same run.
enum class TransferRestart {
  None,
  ResourceChanged,    // the server now has another version than the bytes already fetched
  RangesIgnored,      // the server answered a later range with the whole resource
  PartFileShortened,  // another program cut bytes off the part file: they are fetched again
  PartFileGone,       // the part file's name no longer leads to it: everything is fetched again
};
TransferRestart restartFor(PartFileDamage damage);
// Lost bytes of the part file come first: they may be what made the other attempts fail.
inline bool isPartFileDamage(TransferRestart r) {
  return r == TransferRestart::PartFileShortened || r == TransferRestart::PartFileGone;
}

// What a failure says about trying again.
enum class FailureKind {
  Retryable,    // another attempt may well get through
  Permanent,    // the same request would get the same answer (404, a refused certificate ...)
  Refused,      // the server turned the connection away before any byte (429, 503, a reset)
  AddressGone,  // the address a redirect led to answered as if the file were gone (an expired
                // signed link): the original address is asked once more
  DiskFault,    // the part file cannot take the bytes (a full disk, a read-only volume ...): the
                // whole task stops at once
};

class SegmentOutcome {
 public:
  enum class Kind {
    Finished,   // every byte of the range is in the part file
    Cancelled,  // the run's (or the transfer's) signal fired
    Restart,    // the whole transfer must start over; restartReason() says why
    Failed,     // the attempts gave up, or there is no point in another; error() says why
    Parked,     // the server limits connections: the range waits for another worker
  };

  static SegmentOutcome finished() { return SegmentOutcome(Kind::Finished); }
  static SegmentOutcome cancelled() { return SegmentOutcome(Kind::Cancelled, Error::cancelled()); }
  static SegmentOutcome startOver(TransferRestart reason, Error cause) {
    SegmentOutcome o(Kind::Restart, std::move(cause));
    o.restart_ = reason;
    return o;
  }
  static SegmentOutcome failed(Error error, FailureKind failure = FailureKind::Retryable) {
    SegmentOutcome o(Kind::Failed, std::move(error));
    o.failure_ = failure;
    return o;
  }
  static SegmentOutcome parked() { return SegmentOutcome(Kind::Parked); }

  // Of a failed attempt: the server asked for this pause before the next one.
  SegmentOutcome& retryAfter(std::chrono::milliseconds wait) {
    retryAfter_ = wait;
    return *this;
  }
  // Of a failed attempt: it wrote bytes before it failed.
  SegmentOutcome& progressed(bool wrote) {
    progressed_ = wrote;
    return *this;
  }

  Kind kind() const { return kind_; }
  explicit operator bool() const { return kind_ == Kind::Finished; }
  TransferRestart restartReason() const { return restart_; }
  FailureKind failure() const { return failure_; }
  std::chrono::milliseconds retryAfter() const { return retryAfter_; }
  bool progressed() const { return progressed_; }
  // What went wrong; the cancellation for a cancelled transfer.
  const Error& error() const { return error_; }

 private:
  explicit SegmentOutcome(Kind kind, Error error = Error())
      : kind_(kind), error_(std::move(error)) {}

  Kind kind_;
  TransferRestart restart_ = TransferRestart::None;
  FailureKind failure_ = FailureKind::Retryable;
  std::chrono::milliseconds retryAfter_{0};
  bool progressed_ = false;
  Error error_;
};

}  // namespace zephyn
