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
// clock, whichever comes first.
class DeadlineStop {
 public:
  DeadlineStop(std::stop_token parent, std::chrono::nanoseconds limit,
               std::shared_ptr<const Clock> clock = systemClock())
      : child_(std::move(parent)),
        clock_(std::move(clock)),
        timer_([this, limit](std::stop_token released) { expireAfter(released, limit); }) {}
  DeadlineStop(const DeadlineStop&) = delete;
  DeadlineStop& operator=(const DeadlineStop&) = delete;

  std::stop_token token() const { return child_.token(); }
  // The limit, not the parent, fired the signal.
  bool expired() const { return expired_.load(); }

 private:
  void expireAfter(std::stop_token released, std::chrono::nanoseconds limit) {
    if (!clock_->sleepFor(released, limit)) return;
    expired_.store(true);
    child_.requestStop();
  }

  ChildStopSource child_;
  std::shared_ptr<const Clock> clock_;
  std::atomic<bool> expired_{false};
  std::jthread timer_;  // last: stopped and joined before the rest goes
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
