// The state file: settings and every task, rewritten whole (through the coalescing saver) after
// every change of consequence and read once at start.
//
// A file found at start is the user's and is never lost:
// - missing: a first start; saving goes on as usual;
// - present but unreadable (permission, a folder in its place, an I/O error): left exactly as
//   it is and saving stays suspended for the life of the process, so that once the cause is
//   fixed the next start reads everything back;
// - readable but undecodable: moved aside, without replacing anything, to "<file>.corrupt"
//   (or ".corrupt.1", ".corrupt.2", ... when earlier copies exist); the engine starts empty and
//   saving goes on, since the user's bytes are kept; when it cannot be moved, it is left as it
//   is and saving stays suspended.
// Each case is reported on standard error and shown as "stateError" until a save succeeds.
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <random>
#include <thread>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <fmt/format.h>

#include "base/files.h"
#include "base/messages.h"
#include "base/parallel.h"
#include "engine/manager.h"
#include "engine/store/state_form.h"
#include "engine/store/state_reader.h"
#include "engine/store/state_split.h"

namespace zephyn {
namespace {

struct PersistedAppState {
  Settings settings;
  std::vector<PersistedTaskMeta> tasks;
};

// The record a stored "settings" member is read into: every member starts empty, false or 0.
Settings emptySettings() {
  Settings s;
  s.autoCategorize = s.clipboardMonitor = s.browserIntercept = s.soundEffects = false;
  s.theme.clear();
  s.language.clear();
  return s;
}

// Copies kept aside before giving up on a free name.
constexpr int kMaxAsideCopies = 100;

#if defined(__GLIBC__)
constexpr int kOwnMappingFrom = 1 << 20;
// While a long history is built, each thread's heap grows in large steps rather than by each
// allocation (every step changes the address space, which all threads wait for).
constexpr int kLoadingHeapStep = 32 << 20;
constexpr int kUsualHeapStep = 128 << 10;  // glibc's own
#endif

// Threads that decode a long history's entries.
constexpr unsigned kMaxDecoders = 16;

// The metadata file beside an unfinished task's part file is written every 2 seconds while it
// runs; after a crash it may hold more progress than the state file's last save. Its segments
// only ever claim bytes that were already written into the part file.
void recoverNewerProgress(PersistedTaskMeta& stored) {
  if (stored.status == TaskStatus::Completed || stored.targetPath.empty()) return;
  auto text = readFile(stored.targetPath + std::string(kMetaFileSuffix));
  if (!text) return;
  auto json = decodeFirstValue(*text);
  if (!json) return;
  PersistedTaskMeta meta;
  if (!stateForm::fromJson(*json, meta) || meta.id != stored.id ||
      meta.downloaded <= stored.downloaded || meta.segments.empty()) {
    return;
  }
  stored.segments = std::move(meta.segments);
  stored.downloaded = meta.downloaded;
  stored.totalSize = meta.totalSize;
  stored.acceptRanges = meta.acceptRanges;
  stored.finalUrl = meta.finalUrl;
  stored.contentType = meta.contentType;
  stored.server = meta.server;
  stored.etag = meta.etag;
  stored.lastModified = meta.lastModified;
  stored.dynamicSplits = meta.dynamicSplits;
  stored.peakSpeedBps = std::max(stored.peakSpeedBps, meta.peakSpeedBps);
  stored.logs = std::move(meta.logs);
}

bool readTop(const Json& json, PersistedAppState& state) {
  JsonReader r(json);
  r.readWith("settings", [&](const Json& v) { return stateForm::fromJson(v, state.settings); });
  r.readWith("tasks", [&](const Json& v) {
    if (!v.is_array()) return false;
    for (const Json& item : v) {
      PersistedTaskMeta meta;
      if (!stateForm::fromJson(item, meta)) return false;
      state.tasks.push_back(std::move(meta));
    }
    return true;
  });
  return r.ok();
}

// What the file gave: its settings and its tasks, built, in stored order.
struct LoadedState {
  Settings settings;
  std::vector<std::shared_ptr<DownloadTask>> tasks;
};

std::shared_ptr<DownloadTask> buildTask(PersistedTaskMeta& stored, const TaskContext& context) {
  recoverNewerProgress(stored);
  return std::make_shared<DownloadTask>(stored, context);
}

// Calls `build(i)` for every i below `count`, stretches of them on several threads; false when
// one of them failed.
template <class Build>
bool buildApart(std::size_t count, Build build) {
  std::atomic<bool> failed{false};
  const unsigned workers = std::clamp<unsigned>(
      std::min<std::size_t>(std::thread::hardware_concurrency(), count / 64 + 1), 1, kMaxDecoders);
  forEachStretch(count, workers, [&](std::size_t, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to && !failed; ++i) {
      if (!build(i)) failed = true;
    }
  });
  return !failed;
}

// The entries decoded apart, each built into its task at once (so that a thread reuses the
// memory of the entry it read last); null when anything does not decode (the text is then
// judged whole).
std::optional<LoadedState> decodeSplit(const SplitState& split, const TaskContext& context) {
  auto json = decodeFirstValue(split.rest);
  if (!json) return std::nullopt;
  PersistedAppState top;
  top.settings = emptySettings();
  if (!readTop(*json, top)) return std::nullopt;
  LoadedState loaded{std::move(top.settings), {}};
  loaded.tasks.resize(split.tasks.size());
  const bool built = buildApart(split.tasks.size(), [&](std::size_t i) {
    PersistedTaskMeta meta;
    if (!stateForm::readPlainTask(split.tasks[i], meta)) {
      meta = PersistedTaskMeta{};
      try {
        if (!stateForm::fromJson(Json::parse(split.tasks[i].begin(), split.tasks[i].end()), meta)) {
          return false;
        }
      } catch (const Json::exception&) {
        return false;
      }
    }
    loaded.tasks[i] = buildTask(meta, context);
    return true;
  });
  if (!built) return std::nullopt;
  return loaded;
}

// A file at least this large is read in stretches on several threads: copying a long history's
// file out of the page cache is most of its reading.
constexpr std::size_t kReadApartFrom = std::size_t{8} << 20;
constexpr unsigned kMaxReaders = 8;

// The whole file, read on several threads; null when it is small or anything goes wrong (it is
// then read plainly, and that read reports the trouble).
struct BytesRead {
  std::unique_ptr<char[]> bytes;  // not zero-filled first: the reads fill every byte
  std::size_t size = 0;
};
std::optional<BytesRead> readApart(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<BytesRead> read;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::size_t>(st.st_size) >= kReadApartFrom) {
    BytesRead r;
    r.size = static_cast<std::size_t>(st.st_size);
    r.bytes.reset(new char[r.size]);
    std::atomic<bool> whole{true};
    forEachStretch(r.size, kMaxReaders, [&](std::size_t, std::size_t at, std::size_t to) {
      while (at < to && whole) {
        const ssize_t n = ::pread(fd, r.bytes.get() + at, to - at, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) whole = false;  // an error, or the file became shorter meanwhile
        if (n > 0) at += static_cast<std::size_t>(n);
      }
    });
    // Longer than it was: read again plainly, whole.
    char past = 0;
    if (whole && ::pread(fd, &past, 1, static_cast<off_t>(r.size)) == 0) read = std::move(r);
  }
  ::close(fd);
  return read;
}

Result<LoadedState> decodeState(std::string_view text, const TaskContext& context) {
  if (auto split = splitStateText(text)) {
    if (auto loaded = decodeSplit(*split, context)) return std::move(*loaded);
  }
  auto json = decodeFirstValue(text);
  if (!json) return failure(json.error());
  PersistedAppState state;
  state.settings = emptySettings();
  if (!readTop(*json, state)) return failure("a member has the wrong type");
  LoadedState loaded{std::move(state.settings), {}};
  loaded.tasks.resize(state.tasks.size());
  (void)buildApart(state.tasks.size(), [&](std::size_t i) {
    loaded.tasks[i] = buildTask(state.tasks[i], context);
    return true;
  });
  return loaded;
}

bool isMissing(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Moves the file to the first free "<path>.corrupt[.N]"; gives the name it now has.
Result<std::string> moveAside(const std::string& path) {
  for (int i = 0; i < kMaxAsideCopies; ++i) {
    std::string aside = path + ".corrupt" + (i == 0 ? "" : "." + std::to_string(i));
    auto moved = moveWithoutReplacing(path, aside);
    if (!moved) return failure(moved.error());
    if (*moved == MoveOutcome::Moved) return aside;
  }
  return failure(fmt::format("rename {}: no free name for a kept copy", path));
}

}  // namespace

std::string generateTaskID() {
  unsigned char bytes[8] = {};
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // The secure source is never expected to fail; an identifier is still needed.
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  std::string id;
  for (unsigned char b : bytes) id += fmt::format("{:02x}", b);
  return id;
}

void Manager::saveState() {
  saver_->markDirty();
}

void Manager::saveStateNow() {
  (void)saver_->saveNow();
}

Status Manager::collectState(const StateSink& sink) {
  Settings settings;
  std::vector<std::shared_ptr<DownloadTask>> ordered;
  {
    std::shared_lock lock(mu_);
    settings = settings_;
    ordered.reserve(taskOrder_.size());
    for (const std::string& id : taskOrder_) {
      if (auto it = tasks_.find(id); it != tasks_.end()) ordered.push_back(it->second);
    }
  }
  return stateForm::streamStateFile(
      settings, ordered.size(), [&](std::size_t i) { return ordered[i]->ExportMeta(); }, sink);
}

void Manager::keepUndecodableState(const Error& reason) {
  auto aside = moveAside(stateFilePath_);
  if (aside) {
    saver_->notify(
        say(Msg::StateKeptAside, {*aside, reason.message()}),
        fmt::format("State file cannot be decoded ({}); kept as {}, starting without tasks",
                    reason.message(), *aside));
    return;
  }
  saver_->suspend(
      say(Msg::StateNotMovable, {aside.error().message()}),
      fmt::format("State file cannot be decoded ({}) nor moved aside ({}); left as it is, saving "
                  "suspended",
                  reason.message(), aside.error().message()));
}

void Manager::loadState() {
#if defined(__GLIBC__)
  // Large buffers (the file, a long history's whole state for "/api/state") are mapped on their
  // own and given back when freed, rather than kept in the heap by glibc's growing threshold.
  (void)mallopt(M_MMAP_THRESHOLD, kOwnMappingFrom);
  (void)mallopt(M_TOP_PAD, kLoadingHeapStep);
  struct UsualHeapStep {
    ~UsualHeapStep() { (void)mallopt(M_TOP_PAD, kUsualHeapStep); }
  } usualAfterwards;
#endif
  std::optional<BytesRead> apart = readApart(stateFilePath_);
  Result<std::string> text = apart ? Result<std::string>(std::string()) : readFile(stateFilePath_);
  if (!text) {
    if (isMissing(stateFilePath_)) return;  // a first start
    saver_->suspend(say(Msg::StateUnreadable, {text.error().message()}),
                    fmt::format("State file cannot be read ({}); left as it is, saving suspended",
                                text.error().message()));
    return;
  }
  auto state = decodeState(
      apart ? std::string_view(apart->bytes.get(), apart->size) : std::string_view(*text),
      taskContext());
  if (!state) {
    keepUndecodableState(state.error());
    return;
  }
  // The file's bytes are no longer needed.
  apart.reset();
  *text = {};
  std::stable_sort(state->tasks.begin(), state->tasks.end(),
                   [](const auto& a, const auto& b) { return a->createdAt() > b->createdAt(); });

  std::unique_lock lock(mu_);
  if (!state->settings.defaultSaveDir.empty()) {
    settings_ = state->settings;
    settings_.theme = normalizedTheme(settings_.theme);
    if (settings_.language.empty()) settings_.language = "ko";
    settings_.runOnStartup = desktop_->IsStartupAutoRunEnabled();
    globalLimiter_->SetLimit(settings_.globalSpeedLimitBps);
  }
  tasks_.reserve(state->tasks.size());
  taskOrder_.reserve(state->tasks.size());
  for (std::shared_ptr<DownloadTask>& task : state->tasks) {
    const std::string id = task->id();
    if (tasks_.contains(id)) continue;  // a duplicated entry keeps its first occurrence
    taskOrder_.push_back(id);
    ++orderRevision_;
    tasks_[id] = claimRestored(std::move(task));
  }
  lock.unlock();
  state->tasks = {};
#if defined(__GLIBC__)
  // Decoding a long history leaves much freed memory behind; give it back.
  (void)malloc_trim(0);
#endif
}

std::shared_ptr<DownloadTask> Manager::claimRestored(std::shared_ptr<DownloadTask> task) {
  if (std::string target = task->heldTarget(); !target.empty()) {
    pathClaims_->claim(task->id(), target);
  }
  return task;
}

}  // namespace zephyn
