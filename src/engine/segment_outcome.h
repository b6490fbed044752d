#pragma once
// How one segment's transfer ended, as the transfer reports it to its run: the run, not the
// transfer, decides what follows.
#include <utility>

#include "base/error.h"
#include "engine/part_file.h"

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

class SegmentOutcome {
 public:
  enum class Kind {
    Finished,   // every byte of the range is in the part file
    Cancelled,  // the run's (or the transfer's) signal fired
    Restart,    // the whole transfer must start over; restartReason() says why
    Failed,     // the attempts gave up; error() says why
  };

  static SegmentOutcome finished() { return SegmentOutcome(Kind::Finished); }
  static SegmentOutcome cancelled() { return SegmentOutcome(Kind::Cancelled, Error::cancelled()); }
  static SegmentOutcome startOver(TransferRestart reason, Error cause) {
    SegmentOutcome o(Kind::Restart, std::move(cause));
    o.restart_ = reason;
    return o;
  }
  static SegmentOutcome failed(Error error) {
    return SegmentOutcome(Kind::Failed, std::move(error));
  }

  Kind kind() const { return kind_; }
  explicit operator bool() const { return kind_ == Kind::Finished; }
  TransferRestart restartReason() const { return restart_; }
  // What went wrong; the cancellation for a cancelled transfer.
  const Error& error() const { return error_; }

 private:
  explicit SegmentOutcome(Kind kind, Error error = Error())
      : kind_(kind), error_(std::move(error)) {}

  Kind kind_;
  TransferRestart restart_ = TransferRestart::None;
  Error error_;
};

}  // namespace zephyn
