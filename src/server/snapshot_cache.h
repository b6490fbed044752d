#pragma once
// Each task's JSON, encoded once per change of the task. The stream's ticks, the state endpoint
// and the change stream assemble their messages from these pieces, so that a tick costs nothing
// for the tasks that did not change; a task with a run in progress is encoded again each time
// (its figures move), and a piece whose bytes came out the same counts as unchanged.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/manager.h"

namespace zephyn {

// One task as the change stream carries it.
struct TaskPiece {
  std::string id;
  std::string light;            // the light entry, compact JSON
  std::uint64_t changedAt = 0;  // the frame in which `light` last changed
};

// The state at one moment, as the change stream reads it.
struct StateFrame {
  std::uint64_t sequence = 0;  // frames are numbered in the order they were made
  std::string globals;         // every global member as compact JSON, without the braces
  std::string steadyGlobals;   // the same without the volume's figures, which move by themselves
  std::vector<std::shared_ptr<const TaskPiece>> tasks;  // display order
  std::uint64_t orderChangedAt = 0;  // the frame in which the display order last changed
};

class SnapshotCache {
 public:
  // Whether a call also assembles the whole state ("/api/state", "/api/stream"), and whether
  // the tasks' whole encodings are kept for the next call (while someone reads the whole stream
  // they are; otherwise they are made for the one call, since a long history's logs are large).
  enum class Whole { No, ForThisCall, Kept };
  struct Taken {
    std::shared_ptr<const StateFrame> frame;
    std::string whole;  // compact JSON of the whole state, framed; empty unless asked for
  };
  // What the whole state is written between (an event's head and end, a reply's line feed), so
  // that a long history's text is not copied once more to frame it.
  struct Framing {
    std::string_view before, after;
  };

  explicit SnapshotCache(Manager& manager) : manager_(manager) {}
  Taken take(Whole whole, Framing framing = {});
  // Forgets the kept whole encodings.
  void dropKept();

  // Above this size, the whole state is copied together on several threads: a long history's is
  // over a hundred megabytes, and copying it on one thread would hold up the reply.
  static constexpr std::size_t kJoinApartFrom = std::size_t{8} << 20;
  // framing.before + {globals,"tasks":[pieces joined by commas]} + framing.after, written once
  // into a buffer of its final size.
  static std::string joinWhole(std::string_view globals,
                               const std::vector<std::string_view>& pieces, Framing framing,
                               std::size_t apartFrom = kJoinApartFrom);

 private:
  struct Entry {
    std::uint64_t revision = 0;
    std::uint64_t seenIn = 0;
    std::shared_ptr<const TaskPiece> piece;
    std::shared_ptr<const std::string> whole;  // for `revision`; null when not kept
    TaskStatus status = TaskStatus::Queued;
    std::int64_t speedBps = 0;
    std::int64_t activeWorkers = 0;
  };
  // A task's views made again: its light entry and, when asked for, its whole encoding (at
  // [wholeBegin, wholeEnd) of its worker's text).
  struct Fresh {
    std::string light;
    const std::string* text = nullptr;
    std::size_t wholeBegin = 0, wholeEnd = 0;
    TaskStatus status = TaskStatus::Queued;
    std::int64_t speedBps = 0;
    std::int64_t activeWorkers = 0;
  };
  struct Stale {
    std::size_t index;  // in the view
    Entry* entry;
  };
  void encode(const std::vector<TaskInOrder>& tasks, const std::vector<Stale>& stale,
              bool withWhole, std::vector<Fresh>& fresh, std::vector<std::string>& texts);
  void apply(Entry& entry, const TaskInOrder& task, Fresh& fresh, Whole whole);

  Manager& manager_;
  std::mutex mu_;  // one call at a time; taken before the manager's and the tasks' locks
  std::uint64_t sequence_ = 0;
  std::unordered_map<std::string, Entry> entries_;
  std::shared_ptr<const StateFrame> last_;
  // The entries in the display order of the last call, used again while the order stands.
  std::vector<Entry*> inOrder_;
  std::uint64_t inOrderRevision_ = 0;
  bool keptAny_ = false;
};

}  // namespace zephyn
