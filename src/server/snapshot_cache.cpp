#include "server/snapshot_cache.h"

#include <algorithm>
#include <thread>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "base/parallel.h"
#include "server/wire/global_snapshot.h"
#include "server/wire/task_text.h"

namespace zephyn {
namespace {

// Below this many tasks to encode, one thread does it; above, the work is shared out (a long
// history at start, or a client of the whole stream that just arrived).
constexpr std::size_t kSharedEncodingFrom = 256;
constexpr unsigned kMaxEncoders = 8;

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

// The snapshots of many tasks (each with its log) were made and dropped on several threads;
// what they held is given back rather than kept in each thread's pool.
struct GiveBackWhenDone {
  bool many;
  ~GiveBackWhenDone() {
#if defined(__GLIBC__)
    if (many) (void)malloc_trim(0);
#endif
  }
};

}  // namespace

std::string SnapshotCache::joinWhole(std::string_view globals,
                                     const std::vector<std::string_view>& pieces, Framing framing,
                                     std::size_t apartFrom) {
  constexpr std::string_view kOpen = "{", kTasks = ",\"tasks\":[", kClose = "]}";
  std::vector<std::size_t> at(pieces.size() + 1);
  at[0] = framing.before.size() + kOpen.size() + globals.size() + kTasks.size();
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    at[i + 1] = at[i] + (i > 0 ? 1 : 0) + pieces[i].size();
  }
  const std::size_t size = at.back() + kClose.size() + framing.after.size();
  std::string out;
  out.resize_and_overwrite(size, [&](char* p, std::size_t) {
    char* w = p;
    for (std::string_view part : {framing.before, kOpen, globals, kTasks}) {
      w = std::copy(part.begin(), part.end(), w);
    }
    const unsigned workers =
        size < apartFrom ? 1u : std::clamp(std::thread::hardware_concurrency(), 1u, kMaxEncoders);
    forEachStretch(pieces.size(), workers, [&](std::size_t, std::size_t from, std::size_t to) {
      for (std::size_t i = from; i < to; ++i) {
        char* dest = p + at[i];
        if (i > 0) *dest++ = ',';
        std::copy(pieces[i].begin(), pieces[i].end(), dest);
      }
    });
    w = p + at.back();
    for (std::string_view part : {kClose, framing.after})
      w = std::copy(part.begin(), part.end(), w);
    return size;
  });
  return out;
}

void SnapshotCache::encode(const std::vector<TaskInOrder>& tasks, const std::vector<Stale>& stale,
                           bool withWhole, std::vector<Fresh>& fresh,
                           std::vector<std::string>& texts) {
  fresh.resize(stale.size());
  unsigned workers = 1;
  if (stale.size() >= kSharedEncodingFrom) {
    workers = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxEncoders);
  }
  // Each worker writes the whole encodings of a stretch of the stale tasks into one text of its
  // own: a few large buffers, given back whole when the call ends.
  texts.assign(workers, std::string());
  forEachStretch(stale.size(), workers, [&](std::size_t w, std::size_t from, std::size_t to) {
    std::string& text = texts[w];
    for (std::size_t i = from; i < to; ++i) {
      const TaskSnapshot s = tasks[stale[i].index].task().Snapshot(/*withLogs=*/withWhole);
      Fresh& f = fresh[i];
      wire::appendLightText(f.light, s);
      f.status = s.status;
      f.speedBps = s.speedBps;
      f.activeWorkers = s.activeWorkers;
      if (!withWhole) continue;
      f.text = &text;
      f.wholeBegin = text.size();
      wire::appendWholeText(text, s);
      f.wholeEnd = text.size();
    }
  });
}

void SnapshotCache::apply(Entry& entry, const TaskInOrder& task, Fresh& fresh, Whole whole) {
  if (!entry.piece || entry.piece->light != fresh.light) {
    // A copy made here: what stays is allocated by this thread, not among the encoders' freed
    // buffers, so that their memory can be given back.
    entry.piece = std::make_shared<const TaskPiece>(TaskPiece{task.id(), fresh.light, sequence_});
  }
  entry.revision = task.revision;
  entry.status = fresh.status;
  entry.speedBps = fresh.speedBps;
  entry.activeWorkers = fresh.activeWorkers;
  entry.whole.reset();
  if (whole == Whole::Kept) {
    entry.whole = std::make_shared<const std::string>(
        fresh.text->substr(fresh.wholeBegin, fresh.wholeEnd - fresh.wholeBegin));
    keptAny_ = true;
  }
}

SnapshotCache::Taken SnapshotCache::take(Whole whole, Framing framing) {
  std::lock_guard lock(mu_);
  RegistryView view = manager_.View();
  const std::uint64_t sequence = ++sequence_;

  // The entries of the tasks in order: those of the last call while the order stands (nothing
  // was added to or taken from the entries since), else looked up.
  const bool sameOrderAsBefore =
      last_ && view.orderRevision == inOrderRevision_ && inOrder_.size() == view.tasks.size();
  if (!sameOrderAsBefore) {
    inOrder_.clear();
    inOrder_.reserve(view.tasks.size());
    for (const TaskInOrder& task : view.tasks) {
      Entry& entry = entries_[task.id()];
      entry.seenIn = sequence;
      inOrder_.push_back(&entry);
    }
    inOrderRevision_ = view.orderRevision;
  }
  const std::vector<Entry*>& entries = inOrder_;
  // Which tasks changed since their views were made (or have a run in progress).
  std::vector<Stale> stale;
  for (std::size_t i = 0; i < view.tasks.size(); ++i) {
    const TaskInOrder& task = view.tasks[i];
    Entry& entry = *entries[i];
    const bool current = entry.piece && !task.moving && entry.revision == task.revision;
    if (!current || (whole != Whole::No && !entry.whole)) stale.push_back(Stale{i, &entry});
  }
  // Declared before what the encoders made, so that it runs after all of it is gone.
  GiveBackWhenDone giveBack{stale.size() >= kSharedEncodingFrom};
  std::vector<Fresh> fresh;
  std::vector<std::string> texts;
  encode(view.tasks, stale, whole != Whole::No, fresh, texts);

  auto frame = std::make_shared<StateFrame>();
  frame->sequence = sequence;
  frame->tasks.reserve(view.tasks.size());
  GlobalStateSnapshot& g = view.globals;
  std::size_t next = 0;  // the next stale task
  std::vector<const Fresh*> freshOf(view.tasks.size(), nullptr);
  for (std::size_t i = 0; i < view.tasks.size(); ++i) {
    Entry& entry = *entries[i];
    if (next < stale.size() && stale[next].index == i) {
      freshOf[i] = &fresh[next];
      apply(entry, view.tasks[i], fresh[next], whole);
      ++next;
    }
    frame->tasks.push_back(entry.piece);
    g.count(entry.status, entry.speedBps, entry.activeWorkers);
  }
  if (sameOrderAsBefore || (last_ && sameOrder(*last_, *frame))) {
    frame->orderChangedAt = last_->orderChangedAt;
  } else {
    frame->orderChangedAt = sequence;
  }
  if (!sameOrderAsBefore) {
    std::erase_if(entries_, [&](const auto& item) { return item.second.seenIn != sequence; });
  }

  Json members = wire::globalMembersJson(g);
  frame->globals = membersOf(members);
  members.erase("diskSpace");
  frame->steadyGlobals = membersOf(members);

  Taken taken;
  if (whole != Whole::No) {
    std::vector<std::string_view> pieces(view.tasks.size());
    for (std::size_t i = 0; i < view.tasks.size(); ++i) {
      if (const Fresh* f = freshOf[i]) {
        pieces[i] = std::string_view(*f->text).substr(f->wholeBegin, f->wholeEnd - f->wholeBegin);
      } else {
        pieces[i] = *entries[i]->whole;
      }
    }
    taken.whole = joinWhole(frame->globals, pieces, framing);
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
