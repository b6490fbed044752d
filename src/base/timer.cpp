/*
 * A single thread sleeps until the earliest entry of `due_`, takes its callback out of
 * `callbacks_` and runs it with the lock released. Both maps change together under `mu_`, so an id
 * is in both or in neither whenever the lock is free. `running_` covers the time in between,
 * letting cancel() wait for a callback that has already begun.
 */
#include "base/timer.h"

#include <utility>

namespace zephyn {

Timer::Timer(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {
  thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
}

// Waits for a callback in progress, so a timer must not be destroyed from one of its own
// callbacks.
Timer::~Timer() {
  thread_.request_stop();
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Timer::Id Timer::schedule(std::chrono::nanoseconds after, std::function<void()> fire) {
  Id id = 0;
  {
    std::lock_guard lock(mu_);
    id = nextId_++;
    // Entries with equal times keep their order of insertion, so they run in the order scheduled.
    due_.emplace(clock_->now() + std::chrono::duration_cast<Clock::TimePoint::duration>(after),
                 id);
    callbacks_.emplace(id, std::move(fire));
  }
  changed_.notify_all();
  return id;
}

bool Timer::cancel(Id id) {
  std::unique_lock lock(mu_);
  if (callbacks_.erase(id) > 0) {
    std::erase_if(due_, [id](const auto& entry) { return entry.second == id; });
    return true;
  }
  // Running now: it may use what its owner is about to take away.
  changed_.wait(lock, [&] { return running_ != id; });
  return false;
}

void Timer::loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (due_.empty()) {
      changed_.wait(lock, stop, [&] { return !due_.empty(); });
      continue;
    }
    // A copy, since the entry may be erased while the wait has the lock released.
    const auto [at, id] = *due_.begin();
    const std::size_t waiting = due_.size();
    // Wakes for the time, or for an earlier deadline, or for a cancellation.
    clock_->waitUntil(lock, changed_, stop, at, [&] {
      return due_.empty() || due_.begin()->second != id || due_.size() != waiting;
    });
    if (stop.stop_requested() || due_.empty() || due_.begin()->second != id) continue;
    if (clock_->now() < at) continue;
    due_.erase(due_.begin());
    // Moved out and marked as running under one hold of the lock, so cancel() finds the id either
    // pending or running.
    auto fire = std::move(callbacks_.at(id));
    callbacks_.erase(id);
    running_ = id;
    lock.unlock();
    fire();
    lock.lock();
    running_ = 0;
    // Wakes a cancel() that waits for this callback to end.
    changed_.notify_all();
  }
}

}  // namespace zephyn
