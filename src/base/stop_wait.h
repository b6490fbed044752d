#pragma once
// Waiting that a cancellation signal cuts short, and child signals that follow a parent.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/clock.h"
#include "base/timer.h"

namespace zephyn {

// A signal of its own that also fires when its parent fires.
class ChildStopSource {
 public:
  explicit ChildStopSource(std::stop_token parent) : link_(std::move(parent), Forward{source_}) {}
  ChildStopSource(const ChildStopSource&) = delete;
  ChildStopSource& operator=(const ChildStopSource&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  void requestStop() { source_.request_stop(); }

 private:
  struct Forward {
    std::stop_source target;
    void operator()() const { target.request_stop(); }
  };
  std::stop_source source_;
  std::stop_callback<Forward> link_;
};

// A child signal with a time limit: fires with its parent or when `limit` has passed on the
// timer's clock, whichever comes first. The shared timer waits for it: no thread of its own.
class DeadlineStop {
 public:
  DeadlineStop(std::stop_token parent, std::chrono::nanoseconds limit, Timer& timer)
      : child_(std::move(parent)), timer_(timer), id_(timer.schedule(limit, [this] { expire(); })) {}
  ~DeadlineStop() { (void)timer_.cancel(id_); }
  DeadlineStop(const DeadlineStop&) = delete;
  DeadlineStop& operator=(const DeadlineStop&) = delete;

  std::stop_token token() const { return child_.token(); }
  // The limit, not the parent, fired the signal.
  bool expired() const { return expired_.load(); }

 private:
  void expire() {
    expired_.store(true);
    child_.requestStop();
  }

  ChildStopSource child_;
  std::atomic<bool> expired_{false};
  Timer& timer_;
  const Timer::Id id_;  // last: the callback may run as soon as it is scheduled
};

// Closed exactly once when a run ends; others wait on it with a time limit.
class CompletionSignal {
 public:
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  // True when closed within `limit` on the clock.
  bool waitFor(const Clock& clock, std::chrono::nanoseconds limit) {
    std::unique_lock lock(mu_);
    return clock.waitUntil(lock, cv_, {}, clock.now() + limit, [this] { return closed_; });
  }
  bool isClosed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool closed_ = false;
};

}  // namespace zephyn
