#pragma once
// One thread that runs callbacks when their time comes on a clock, for the waits that would
// otherwise each hold a thread of their own only to sleep out a time limit (a page scan's limit,
// the delay before the process ends after a quit).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/clock.h"

namespace zephyn {

class Timer {
 public:
  using Id = std::uint64_t;

  explicit Timer(std::shared_ptr<const Clock> clock);
  // What is still due never runs.
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Runs `fire` on the timer's thread once `after` has passed on the clock.
  Id schedule(std::chrono::nanoseconds after, std::function<void()> fire);
  // Makes sure `id` does not run: returns once it can no longer start, waiting for it when it
  // is running right now (so never call it from a callback for itself). False when it had run.
  bool cancel(Id id);

 private:
  void loop(std::stop_token stop);

  std::shared_ptr<const Clock> clock_;
  std::mutex mu_;  // a leaf: no callback runs with it held
  std::condition_variable_any changed_;
  std::multimap<Clock::TimePoint, Id> due_;
  std::map<Id, std::function<void()>> callbacks_;
  Id nextId_ = 1;
  Id running_ = 0;  // the callback the thread runs now; 0 when none
  std::jthread thread_;  // last: stopped and joined first
};

}  // namespace zephyn
