#include "server/snapshot_broadcaster.h"

#include <algorithm>

namespace zephyn {
namespace {

int& countOf(SnapshotBroadcaster::Audience& audience, SnapshotBroadcaster::View view) {
  return view == SnapshotBroadcaster::View::Whole ? audience.whole : audience.changes;
}

}  // namespace

SnapshotBroadcaster::Listener::Listener(SnapshotBroadcaster& owner, View view)
    : owner_(owner), view_(view) {
  std::lock_guard lock(owner_.mu_);
  seen_ = owner_.latest_.sequence;
  ++countOf(owner_.audience_, view_);
  owner_.changed_.notify_all();
}

SnapshotBroadcaster::Listener::~Listener() {
  std::lock_guard lock(owner_.mu_);
  --countOf(owner_.audience_, view_);
}

std::optional<SnapshotBroadcaster::Frame> SnapshotBroadcaster::Listener::next(
    std::stop_token stop) {
  std::unique_lock lock(owner_.mu_);
  // A tick made before this listener's view had an audience may lack what it reads.
  auto ready = [&] {
    const Frame& f = owner_.latest_;
    return f.sequence > seen_ && (view_ == View::Whole ? f.bytes != nullptr : f.state != nullptr);
  };
  if (!owner_.changed_.wait(lock, stop, ready)) return std::nullopt;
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
  return audience_.whole + audience_.changes;
}

void SnapshotBroadcaster::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  auto anyone = [&] { return audience_.whole + audience_.changes > 0; };
  while (changed_.wait(lock, stop, anyone) && !stop.stop_requested()) {
    // A new stream has just sent a message of its own; the shared ones follow an interval later.
    Clock::TimePoint due = clock_->now() + interval_;
    for (;;) {
      (void)clock_->waitUntil(lock, changed_, stop, due, [] { return false; });
      if (stop.stop_requested() || !anyone()) break;
      const Audience audience = audience_;
      lock.unlock();
      const Clock::TimePoint madeAt = clock_->now();
      Made made = encode_(audience);
      lock.lock();
      latest_ = Frame{latest_.sequence + 1, std::move(made.bytes), std::move(made.state), madeAt};
      changed_.notify_all();
      // A tick that took longer than the interval is not made up for.
      due = std::max(due + interval_, clock_->now());
    }
    // Nobody listens: do not keep a large message alive.
    latest_.bytes.reset();
    latest_.state.reset();
    lock.unlock();
    (void)encode_(Audience{});
    lock.lock();
  }
}

}  // namespace zephyn
