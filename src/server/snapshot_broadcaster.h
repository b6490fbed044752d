#pragma once
// One encoded state message per tick, shared by every open event stream: while at least one
// client listens, a ticker encodes the engine's state once per interval and every listener
// sends those same bytes. A listener that is busy sending simply picks up the newest message
// when it is ready again, so a slow client gets fewer messages, never a backlog.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/clock.h"

namespace zephyn {

class SnapshotBroadcaster {
 public:
  using Encoder = std::function<std::string()>;

  struct Frame {
    std::uint64_t sequence = 0;
    std::shared_ptr<const std::string> bytes;
    Clock::TimePoint madeAt;
  };

  // One open stream. Destroying it stops the ticker's work once no listener is left.
  class Listener {
   public:
    explicit Listener(SnapshotBroadcaster& owner);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    // The newest frame this listener has not seen; nullopt when `stop` fires first.
    std::optional<Frame> next(std::stop_token stop);

   private:
    SnapshotBroadcaster& owner_;
    std::uint64_t seen_;
  };

  SnapshotBroadcaster(Encoder encode, std::chrono::milliseconds interval,
                      std::shared_ptr<const Clock> clock = systemClock());
  ~SnapshotBroadcaster();
  SnapshotBroadcaster(const SnapshotBroadcaster&) = delete;
  SnapshotBroadcaster& operator=(const SnapshotBroadcaster&) = delete;

  std::chrono::milliseconds interval() const { return interval_; }
  const Clock& clock() const { return *clock_; }
  // A fresh message made for one caller alone (a stream's first message).
  std::string encodeNow() const { return encode_(); }
  int listeners() const;

 private:
  void run(std::stop_token stop);

  Encoder encode_;
  std::chrono::milliseconds interval_;
  std::shared_ptr<const Clock> clock_;
  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  int listeners_ = 0;
  Frame latest_;
  std::jthread ticker_;  // last: stopped and joined first
};

}  // namespace zephyn
