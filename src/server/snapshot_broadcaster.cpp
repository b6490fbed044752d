#include "server/snapshot_broadcaster.h"

#include <algorithm>

namespace zephyn {

SnapshotBroadcaster::Listener::Listener(SnapshotBroadcaster& owner) : owner_(owner) {
  std::lock_guard lock(owner_.mu_);
  seen_ = owner_.latest_.sequence;
  ++owner_.listeners_;
  owner_.changed_.notify_all();
}

SnapshotBroadcaster::Listener::~Listener() {
  std::lock_guard lock(owner_.mu_);
  --owner_.listeners_;
}

std::optional<SnapshotBroadcaster::Frame> SnapshotBroadcaster::Listener::next(
    std::stop_token stop) {
  std::unique_lock lock(owner_.mu_);
  if (!owner_.changed_.wait(lock, stop, [&] { return owner_.latest_.sequence > seen_; })) {
    return std::nullopt;
  }
  seen_ = owner_.latest_.sequence;
  return owner_.latest_;
}

SnapshotBroadcaster::SnapshotBroadcaster(Encoder encode, std::chrono::milliseconds interval,
                                         std::shared_ptr<const Clock> clock)
    : encode_(std::move(encode)),
      interval_(interval),
      clock_(std::move(clock)),
      ticker_([this](std::stop_token stop) { run(stop); }) {}

SnapshotBroadcaster::~SnapshotBroadcaster() {
  ticker_.request_stop();
  ticker_.join();
}

int SnapshotBroadcaster::listeners() const {
  std::lock_guard lock(mu_);
  return listeners_;
}

void SnapshotBroadcaster::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (changed_.wait(lock, stop, [&] { return listeners_ > 0; }) && !stop.stop_requested()) {
    // A new stream has just sent a message of its own; the shared ones follow an interval later.
    Clock::TimePoint due = clock_->now() + interval_;
    for (;;) {
      (void)clock_->waitUntil(lock, changed_, stop, due, [] { return false; });
      if (stop.stop_requested() || listeners_ == 0) break;
      lock.unlock();
      const Clock::TimePoint madeAt = clock_->now();
      auto bytes = std::make_shared<const std::string>(encode_());
      lock.lock();
      latest_ = Frame{latest_.sequence + 1, std::move(bytes), madeAt};
      changed_.notify_all();
      // A tick that took longer than the interval is not made up for.
      due = std::max(due + interval_, clock_->now());
    }
    latest_.bytes.reset();  // nobody listens: do not keep a large message alive
  }
}

}  // namespace zephyn
