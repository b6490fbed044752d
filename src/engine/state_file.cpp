// The state file: settings and every task, rewritten whole after every change of consequence
// and read once at start.
#include <openssl/rand.h>

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "base/files.h"
#include "engine/manager.h"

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

std::optional<PersistedAppState> decodeState(const std::string& text) {
  auto json = decodeFirstValue(text);
  if (!json) return std::nullopt;
  PersistedAppState state;
  state.settings = emptySettings();
  JsonReader r(*json);
  r.readWith("settings", [&](const Json& v) { return fromJson(v, state.settings); });
  r.readWith("tasks", [&](const Json& v) {
    if (!v.is_array()) return false;
    for (const Json& item : v) {
      PersistedTaskMeta meta;
      if (!fromJson(item, meta)) return false;
      state.tasks.push_back(std::move(meta));
    }
    return true;
  });
  if (!r.ok()) return std::nullopt;
  return state;
}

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
  if (!fromJson(*json, meta) || meta.id != stored.id || meta.downloaded <= stored.downloaded ||
      meta.segments.empty()) {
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
  // One save at a time, collected and written under the same turn, so that the file on disk
  // always holds the newest collection and never an interleaving of two.
  std::lock_guard saving(saveMu_);
  Settings settings;
  std::vector<std::shared_ptr<DownloadTask>> ordered;
  {
    std::shared_lock lock(mu_);
    settings = settings_;
    for (const std::string& id : taskOrder_) {
      if (auto it = tasks_.find(id); it != tasks_.end()) ordered.push_back(it->second);
    }
  }
  Json tasks = Json::array();
  for (const auto& task : ordered) tasks.push_back(toJson(task->ExportMeta()));
  Json root = Json::object();
  root["settings"] = toJson(settings);
  root["tasks"] = std::move(tasks);
  (void)writeFileAtomic(stateFilePath_, encodeIndented(root), kPrivateFileMode);
}

void Manager::loadState() {
  auto text = readFile(stateFilePath_);
  if (!text) return;
  auto state = decodeState(*text);
  if (!state) {
    // Keep what could not be read: the next save replaces the file.
    (void)writeFileAtomic(stateFilePath_ + ".corrupt", *text, kPrivateFileMode);
    return;
  }
  std::stable_sort(state->tasks.begin(), state->tasks.end(),
                   [](const auto& a, const auto& b) { return a.createdAt > b.createdAt; });

  std::unique_lock lock(mu_);
  if (!state->settings.defaultSaveDir.empty()) {
    settings_ = state->settings;
    settings_.theme = normalizedTheme(settings_.theme);
    if (settings_.language.empty()) settings_.language = "ko";
    settings_.runOnStartup = desktop_->IsStartupAutoRunEnabled();
    globalLimiter_->SetLimit(settings_.globalSpeedLimitBps);
  }
  for (PersistedTaskMeta& meta : state->tasks) {
    recoverNewerProgress(meta);
    auto task = restoreTask(meta);
    if (tasks_.contains(task->id)) continue;  // a duplicated entry keeps its first occurrence
    taskOrder_.push_back(task->id);
    tasks_[task->id] = std::move(task);
  }
}

std::shared_ptr<DownloadTask> Manager::restoreTask(const PersistedTaskMeta& m) {
  auto task = DownloadTask::fromStored(m);
  attachCollaborators(*task);
  if (task->status != TaskStatus::Completed && !task->targetPath.empty()) {
    pathClaims_->claim(task->id, task->targetPath);
  }
  return task;
}

}  // namespace zephyn
