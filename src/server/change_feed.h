#pragma once
// What one connection of the page's change stream ("/api/stream?view=changes") has sent, and
// the message it sends next:
//   - first a "full" message: every global member and every task's light entry;
//   - then, for a frame in which anything changed since the last message, a "changes" message:
//     the global members, the entries of the tasks whose entry changed, "removed" (identifiers
//     of tasks gone since) and "order" (every identifier, only when the order changed);
//   - when nothing changed for a second, {"type":"heartbeat"}.
// A change of the volume's free space alone travels at most once a second too, in place of a
// heartbeat, since other programs move it all the time.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "server/snapshot_cache.h"

namespace zephyn {

inline constexpr std::chrono::milliseconds kHeartbeatInterval{1000};

class ChangeFeed {
 public:
  // The first message of a connection.
  std::string full(const StateFrame& frame, Clock::TimePoint now);
  // The message for a later frame (an SSE event), or empty when none is due. Frames older than
  // the last one sent are passed over.
  std::string next(const StateFrame& frame, Clock::TimePoint now);

 private:
  std::string changes(const StateFrame& frame);
  void sent(const StateFrame& frame, Clock::TimePoint now);

  std::uint64_t sequence_ = 0;  // of the frame the last message described
  std::string globals_;         // the global members last sent
  std::string steadyGlobals_;
  std::vector<std::shared_ptr<const TaskPiece>> order_;  // the tasks as last sent
  Clock::TimePoint sentAt_{};
};

}  // namespace zephyn
