#pragma once
// Coalesced saves of the state file. A change only marks the state dirty; one writer thread
// saves the newest state at most once per interval (the first change after a quiet spell at
// once), so that a request never waits for the file and a burst of changes costs a few writes.
// `saveNow` writes before it returns, for shutdown and for moments that must reach the disk.
//
// The saver also keeps the state file's trouble for the interface ("stateError"): a save that
// failed, or a file found at start that must not be overwritten (saving is then suspended).
//
// Locks: the turn (`turnMu_`) is taken before whatever `collect` locks (the manager's, then the
// tasks'); the flags' lock (`mu_`) is a leaf, never held while collecting or writing.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/error.h"

namespace zephyn {

using StateWriter = std::function<Status(const std::string& path, std::string_view data)>;
// Where a save's text goes, piece by piece in order.
using StateSink = std::function<Status(std::string_view piece)>;
// Hands the encoded state to `sink`; gives the sink's first failure (or its own).
using StateCollector = std::function<Status(const StateSink& sink)>;
using StateReporter = std::function<void(const std::string& line)>;

inline constexpr std::chrono::milliseconds kStateSaveInterval{500};

struct StateSaverOptions {
  std::chrono::milliseconds interval = kStateSaveInterval;
  std::shared_ptr<const Clock> clock;
  // Empty: the pieces go straight into a temporary file (0600), flushed and renamed over; set,
  // it is given the whole text.
  StateWriter write;
  StateReporter report;  // empty: one line on standard error
};

class StateSaver {
 public:
  // `collect` writes the encoded state; it runs on whichever thread saves, with no lock held.
  StateSaver(std::string path, StateCollector collect, StateSaverOptions options);
  // Writes a change that is still waiting, then stops the writer.
  ~StateSaver();
  StateSaver(const StateSaver&) = delete;
  StateSaver& operator=(const StateSaver&) = delete;

  // Asks for a save of the newest state soon; never waits.
  void markDirty();
  // Collects and writes before returning; an error when suspended or when the write failed.
  Status saveNow();
  // From now on nothing is written: the file on disk is the user's and must stay as it is.
  // `notice` is what the interface shows; `logLine` goes to the report.
  void suspend(std::string notice, const std::string& logLine);
  // Something the interface shows until the next save succeeds (saving goes on).
  void notify(std::string notice, const std::string& logLine);

  // The text for "stateError"; empty when the last save succeeded and nothing is suspended.
  std::string error() const;
  bool suspended() const;
  // No change is waiting and no write is under way (or saving is suspended).
  bool idle() const;

 private:
  void run(std::stop_token stop);
  void finish(const Status& written);
  Status writeStreamed();
  Status writeWhole();

  const std::string path_;
  const StateCollector collect_;
  const std::chrono::milliseconds interval_;
  const std::shared_ptr<const Clock> clock_;
  const StateWriter write_;
  const StateReporter report_;

  std::mutex turnMu_;  // one save at a time: collected and written in the same turn

  mutable std::mutex mu_;  // guards the flags below
  std::condition_variable_any changed_;
  bool dirty_ = false;
  bool writing_ = false;
  bool suspended_ = false;
  bool failing_ = false;  // the last save failed; reported once until one succeeds
  std::string error_;
  std::optional<Clock::TimePoint> lastWrite_;  // start of the last save

  std::jthread writer_;  // last: stopped and joined first
};

}  // namespace zephyn
