#pragma once
// One state per tick, shared by every open event stream: while at least one client listens, a
// ticker takes the engine's state once per interval. Every listener of the whole stream sends
// the same encoded bytes; every listener of the change stream makes its own message from the
// same frame. A listener that is busy sending simply picks up the newest tick when it is ready
// again, so a slow client gets fewer messages, never a backlog.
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
#include "server/snapshot_cache.h"

namespace zephyn {

class SnapshotBroadcaster {
 public:
  // Which views the open streams read.
  enum class View { Whole, Changes };
  struct Audience {
    int whole = 0;
    int changes = 0;
  };
  // What one tick made: the whole-stream message while someone reads the whole stream, the
  // frame while someone reads the change stream.
  struct Made {
    std::shared_ptr<const std::string> bytes;
    std::shared_ptr<const StateFrame> state;
  };
  // Called once per tick with the audience of that moment, and once with nobody when the last
  // listener has gone, so that it may let go of what it keeps; then it makes nothing.
  using Encoder = std::function<Made(const Audience&)>;

  struct Frame {
    std::uint64_t sequence = 0;
    std::shared_ptr<const std::string> bytes;
    std::shared_ptr<const StateFrame> state;
    Clock::TimePoint madeAt;
  };

  // One open stream. Destroying it stops the ticker's work once no listener is left.
  class Listener {
   public:
    explicit Listener(SnapshotBroadcaster& owner, View view = View::Whole);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    // The newest frame this listener has not seen; nullopt when `stop` fires first.
    std::optional<Frame> next(std::stop_token stop);

   private:
    SnapshotBroadcaster& owner_;
    View view_;
    std::uint64_t seen_;
  };

  SnapshotBroadcaster(Encoder encode, std::chrono::milliseconds interval,
                      std::shared_ptr<const Clock> clock);
  ~SnapshotBroadcaster();
  SnapshotBroadcaster(const SnapshotBroadcaster&) = delete;
  SnapshotBroadcaster& operator=(const SnapshotBroadcaster&) = delete;

  std::chrono::milliseconds interval() const { return interval_; }
  const Clock& clock() const { return *clock_; }
  int listeners() const;

 private:
  void run(std::stop_token stop);

  Encoder encode_;
  std::chrono::milliseconds interval_;
  std::shared_ptr<const Clock> clock_;
  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  Audience audience_;
  Frame latest_;
  std::jthread ticker_;  // last: stopped and joined first
};

}  // namespace zephyn
