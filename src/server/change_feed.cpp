/*
 * Turns state frames into the server-sent events of one connection, sending only what differs from
 * the last message. A connection calls full once, then next for each later frame; both record what
 * they sent through sent, and next measures the following frame against that record. Each message
 * splices JSON text already encoded in the frame, so tasks are not encoded again per connection.
 */
#include "server/change_feed.h"

#include <string_view>
#include <unordered_set>

namespace zephyn {
namespace {

constexpr std::string_view kHeartbeat = "data: {\"type\":\"heartbeat\"}\n\n";

// Encoding through Json adds the quotes and escapes whatever the identifier holds.
void appendId(std::string& out, const std::string& id) {
  out += encodeCompact(Json(id));
}

bool sameIds(const std::vector<std::shared_ptr<const TaskPiece>>& a,
             const std::vector<std::shared_ptr<const TaskPiece>>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i]->id != b[i]->id) return false;
  }
  return true;
}

}  // namespace

std::string ChangeFeed::full(const StateFrame& frame, Clock::TimePoint now) {
  std::string out = "data: {\"type\":\"full\",";
  out += frame.globals;
  out += ",\"tasks\":[";
  bool first = true;
  for (const auto& piece : frame.tasks) {
    if (!first) out += ',';
    first = false;
    out += piece->light;
  }
  out += "]}\n\n";
  sent(frame, now);
  return out;
}

std::string ChangeFeed::next(const StateFrame& frame, Clock::TimePoint now) {
  // A frame with the same sequence ends here too, so even a heartbeat needs a newer frame.
  if (frame.sequence <= sequence_) return {};
  bool tasksChanged = frame.orderChangedAt > sequence_;
  for (std::size_t i = 0; !tasksChanged && i < frame.tasks.size(); ++i) {
    tasksChanged = frame.tasks[i]->changedAt > sequence_;
  }
  const bool due = now - sentAt_ >= kHeartbeatInterval;
  // A change in globals alone waits for the interval: seen 300 ms after the last message it sends
  // nothing, but globals_ still holds the old text, so a newer frame at 1000 ms sends it.
  if (tasksChanged || frame.steadyGlobals != steadyGlobals_ || (due && frame.globals != globals_)) {
    std::string out = changes(frame);
    sent(frame, now);
    return out;
  }
  // Nothing of the tasks changed up to this frame.
  sequence_ = frame.sequence;
  if (!due) return {};
  sentAt_ = now;
  return std::string(kHeartbeat);
}

std::string ChangeFeed::changes(const StateFrame& frame) {
  std::string out = "data: {\"type\":\"changes\",";
  out += frame.globals;
  out += ",\"tasks\":[";
  bool first = true;
  for (const auto& piece : frame.tasks) {
    if (piece->changedAt <= sequence_) continue;
    if (!first) out += ',';
    first = false;
    out += piece->light;
  }
  out += "],\"removed\":[";
  // Identifiers are compared as well, since an order that changed and changed back needs no
  // message. If A, B, C were sent and the frame holds C, A, "removed" is B and "order" is C, A.
  const bool orderMoved = frame.orderChangedAt > sequence_ && !sameIds(order_, frame.tasks);
  if (orderMoved) {
    std::unordered_set<std::string_view> present;
    present.reserve(frame.tasks.size());
    for (const auto& piece : frame.tasks) present.insert(piece->id);
    first = true;
    for (const auto& piece : order_) {
      if (present.contains(piece->id)) continue;
      if (!first) out += ',';
      first = false;
      appendId(out, piece->id);
    }
  }
  out += ']';
  if (orderMoved) {
    out += ",\"order\":[";
    first = true;
    for (const auto& piece : frame.tasks) {
      if (!first) out += ',';
      first = false;
      appendId(out, piece->id);
    }
    out += ']';
  }
  out += "}\n\n";
  return out;
}

// Must run after the message is built, because changes still reads the old sequence_ and order_.
void ChangeFeed::sent(const StateFrame& frame, Clock::TimePoint now) {
  sequence_ = frame.sequence;
  globals_ = frame.globals;
  steadyGlobals_ = frame.steadyGlobals;
  order_ = frame.tasks;
  sentAt_ = now;
}

}  // namespace zephyn
