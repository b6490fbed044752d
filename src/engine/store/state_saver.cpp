/*
 * Decides when the state is written and keeps the outcome of the last attempt. A change sets a
 * flag that wakes the writer thread, which waits out the interval and then goes through the same
 * save as a direct caller. That save clears the flag, has the state collected and written, and
 * records success or failure under the flags' lock.
 */
#include "engine/store/state_saver.h"
#include "base/messages.h"

#include <cstdio>

#include <fmt/format.h>

#include "base/files.h"

namespace zephyn {
namespace {

void reportOnStandardError(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

StateSaver::StateSaver(std::string path, StateCollector collect, StateSaverOptions options)
    : path_(std::move(path)),
      collect_(std::move(collect)),
      interval_(options.interval),
      clock_(std::move(options.clock)),
      write_(std::move(options.write)),
      report_(options.report ? std::move(options.report) : StateReporter(reportOnStandardError)),
      writer_([this](std::stop_token stop) { run(stop); }) {}

// The stop request also ends a wait in `run`, which then saves a pending change before the join
// returns.
StateSaver::~StateSaver() {
  writer_.request_stop();
  if (writer_.joinable()) writer_.join();
}

void StateSaver::markDirty() {
  {
    std::lock_guard lock(mu_);
    if (suspended_) return;
    dirty_ = true;
  }
  changed_.notify_all();
}

void StateSaver::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (!changed_.wait(lock, stop, [&] { return dirty_; })) break;
    // The interval counts from the start of the last save: with 500 ms and a save begun at 1000, a
    // change at 1200 waits until 1500. Before any save there is no wait.
    if (lastWrite_ && clock_->now() < *lastWrite_ + interval_) {
      // Changes that come meanwhile join this save.
      (void)clock_->waitUntil(lock, changed_, stop, *lastWrite_ + interval_, [] { return false; });
      // Looks at the flag again, since a direct `saveNow` may have saved the change during the
      // wait.
      continue;
    }
    // `saveNow` takes this same lock, which is not recursive.
    lock.unlock();
    (void)saveNow();
    lock.lock();
  }
  const bool pending = dirty_;
  lock.unlock();
  if (pending) (void)saveNow();
}

// A second caller waits for the turn and then collects afresh, so its save includes changes made
// before its call.
Status StateSaver::saveNow() {
  std::lock_guard turn(turnMu_);
  {
    std::lock_guard lock(mu_);
    if (suspended_) return failure(error_);
    // Cleared before collecting: a change made while this save collects marks it again.
    dirty_ = false;
    writing_ = true;
    lastWrite_ = clock_->now();
  }
  Status written = write_ ? writeWhole() : writeStreamed();
  finish(written);
  return written;
}

Status StateSaver::writeStreamed() {
  auto file = AtomicFileWriter::open(path_, kPrivateFileMode);
  if (!file) return failure(file.error());
  // A failed save drops the file, which takes its temporary file away.
  if (Status collected = collect_([&](std::string_view piece) { return file->append(piece); });
      !collected) {
    return collected;
  }
  return file->commit();
}

// A failed collection returns before `write_` is called, so partial text is never handed to it.
Status StateSaver::writeWhole() {
  std::string text;
  if (Status collected = collect_([&](std::string_view piece) {
        text += piece;
        return Status{};
      });
      !collected) {
    return collected;
  }
  return write_(path_, text);
}

// The line is reported after `mu_` is released, so a reporter may call `error`. The turn is still
// held, so a reporter must not call `saveNow`.
void StateSaver::finish(const Status& written) {
  std::string line;
  {
    std::lock_guard lock(mu_);
    writing_ = false;
    if (written) {
      if (failing_) line = fmt::format("State file saved again: {}", path_);
      failing_ = false;
      error_.clear();
    } else {
      // Reported once per run of failures; the next change tries again.
      if (!failing_) line = fmt::format("State file not saved: {}", written.error().message());
      failing_ = true;
      error_ = say(Msg::StateNotSaved, {written.error().message()});
    }
  }
  changed_.notify_all();
  if (!line.empty()) report_(line);
}

void StateSaver::suspend(std::string notice, const std::string& logLine) {
  {
    std::lock_guard lock(mu_);
    suspended_ = true;
    dirty_ = false;
    error_ = std::move(notice);
  }
  changed_.notify_all();
  report_(logLine);
}

// Leaves `failing_` alone, so the next good save clears the notice without reporting that saving
// works again.
void StateSaver::notify(std::string notice, const std::string& logLine) {
  {
    std::lock_guard lock(mu_);
    error_ = std::move(notice);
  }
  report_(logLine);
}

std::string StateSaver::error() const {
  std::lock_guard lock(mu_);
  return error_;
}

bool StateSaver::suspended() const {
  std::lock_guard lock(mu_);
  return suspended_;
}

bool StateSaver::idle() const {
  std::lock_guard lock(mu_);
  // `saveNow` clears `dirty_` and sets `writing_` under one lock, so a save just starting is not
  // mistaken for idle.
  return suspended_ || (!dirty_ && !writing_);
}

}  // namespace zephyn
