#include "server/snapshot_cache.h"

#include "server/wire/global_snapshot.h"
#include "server/wire/task_snapshot.h"

namespace zephyn {
namespace {

// "{...}" -> "...": the members of an encoded object, to be joined with others.
std::string membersOf(const Json& object) {
  std::string text = encodeCompact(object);
  return text.substr(1, text.size() - 2);
}

bool sameOrder(const StateFrame& a, const StateFrame& b) {
  if (a.tasks.size() != b.tasks.size()) return false;
  for (std::size_t i = 0; i < a.tasks.size(); ++i) {
    if (a.tasks[i]->id != b.tasks[i]->id) return false;
  }
  return true;
}

}  // namespace

void SnapshotCache::refresh(Entry& entry, const TaskInOrder& task, Whole whole,
                            std::string& wholeTasks) {
  if (whole != Whole::No && !wholeTasks.empty()) wholeTasks += ',';
  const bool current = entry.piece && !task.moving && entry.revision == task.revision;
  if (current && (whole == Whole::No || entry.whole)) {
    if (whole != Whole::No) wholeTasks += *entry.whole;
    return;
  }
  const TaskSnapshot s = task.task->Snapshot();
  std::string light = encodeCompact(wire::toLightJson(s));
  if (!entry.piece || entry.piece->light != light) {
    entry.piece = std::make_shared<const TaskPiece>(TaskPiece{task.id, std::move(light), sequence_});
  }
  entry.revision = task.revision;
  entry.status = s.status;
  entry.speedBps = s.speedBps;
  entry.activeWorkers = s.activeWorkers;
  entry.whole.reset();
  if (whole == Whole::No) return;
  std::string encoded = encodeCompact(wire::toJson(s));
  wholeTasks += encoded;
  if (whole == Whole::Kept) {
    entry.whole = std::make_shared<const std::string>(std::move(encoded));
    keptAny_ = true;
  }
}

SnapshotCache::Taken SnapshotCache::take(Whole whole) {
  std::lock_guard lock(mu_);
  RegistryView view = manager_.View();
  const std::uint64_t sequence = ++sequence_;
  auto frame = std::make_shared<StateFrame>();
  frame->sequence = sequence;
  frame->tasks.reserve(view.tasks.size());
  GlobalStateSnapshot& g = view.globals;
  std::string wholeTasks;
  for (const TaskInOrder& task : view.tasks) {
    Entry& entry = entries_[task.id];
    entry.seenIn = sequence;
    refresh(entry, task, whole, wholeTasks);
    frame->tasks.push_back(entry.piece);
    g.count(entry.status, entry.speedBps, entry.activeWorkers);
  }
  if (last_ && sameOrder(*last_, *frame)) {
    frame->orderChangedAt = last_->orderChangedAt;
  } else {
    frame->orderChangedAt = sequence;
    std::erase_if(entries_, [&](const auto& item) { return item.second.seenIn != sequence; });
  }

  Json members = wire::globalMembersJson(g);
  frame->globals = membersOf(members);
  members.erase("diskSpace");
  frame->steadyGlobals = membersOf(members);

  Taken taken;
  if (whole != Whole::No) {
    taken.whole.reserve(frame->globals.size() + wholeTasks.size() + 16);
    taken.whole += '{';
    taken.whole += frame->globals;
    taken.whole += ",\"tasks\":[";
    taken.whole += wholeTasks;
    taken.whole += "]}";
  }
  last_ = frame;
  taken.frame = std::move(frame);
  return taken;
}

void SnapshotCache::dropKept() {
  std::lock_guard lock(mu_);
  if (!keptAny_) return;
  for (auto& [id, entry] : entries_) entry.whole.reset();
  keptAny_ = false;
}

}  // namespace zephyn
