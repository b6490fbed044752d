// A run's files: the part file it creates or resumes, the room the download needs, the repair
// of a part file that another program damaged, and the final move, which never replaces a file
// the task did not create. A task deletes only files it made itself.
//
// The stored form is brought up to date where a crash must not make the task fetch again what
// it holds: once every byte is in (all segments finished, the part file still there), and
// whenever the target's name changes. A task restored from any moment after that either still
// has its part file and moves it, or finds its finished file at the target and verifies it.
#include <algorithm>
#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "base/files.h"
#include "base/messages.h"
#include "engine/task/log_text.h"
#include "engine/task/task.h"
#include "engine/transfer/segment_plan.h"

namespace zephyn {
namespace {

// Names tried when the chosen ones turn out to be taken by files of others.
inline constexpr int kMaxNameAttempts = 16;

std::string noRoomMessage(const std::string& folder, std::int64_t needed, std::int64_t free) {
  return say(Msg::NoRoom,
             {folder, needed, formatBytesSimple(needed), free, formatBytesSimple(free)});
}

}  // namespace

Placement DownloadTask::placementLocked() const {
  return Placement{record_.fileName, record_.category, record_.saveDir};
}

TaskFiles DownloadTask::claimFilesLocked() {
  return claimFiles(context_.pathClaims.get(), record_.id, placementLocked());
}

void DownloadTask::persist() {
  if (context_.persistNow) context_.persistNow();
}

void DownloadTask::reachFinishPoint(FinishPoint point) {
  if (context_.finishHook) context_.finishHook(point);
}

bool DownloadTask::finishedAtTarget() {
  std::string part;
  std::string target;
  std::int64_t length = 0;
  {
    std::shared_lock lock(mu_);
    if (!book_.allFinished()) return false;
    part = partPath_;
    target = record_.targetPath;
    length = book_.describedLength();
  }
  // With the part file still there, the move has not happened; a file of another length at the
  // target is not this download's.
  if (pathExists(part) || regularFileSize(target) != length) return false;
  std::unique_lock lock(mu_);
  book_.markAllCompleted();
  return true;
}

bool DownloadTask::openPartFile(std::uint64_t runId, std::optional<PartFile>& part) {
  std::string path;
  bool resumed = false;
  {
    std::shared_lock lock(mu_);
    path = partPath_;
    // Segments are planned only once the part file exists: this task made it.
    resumed = !book_.empty();
  }
  // The file this run writes into, known from now on as the task's own.
  const auto keep = [&](PartFile file) {
    part.emplace(std::move(file));
    std::unique_lock lock(mu_);
    partIdentity_ = part->identity();
    return true;
  };
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    if (resumed) {
      auto opened = PartFile::openExisting(path);
      if (!opened) {
        (void)failRun(runId, say(Msg::PartFileNotCreated, {opened.error().message()}));
        return false;
      }
      if (*opened) return keep(std::move(**opened));
      // Gone: a new file, whose length of 0 makes the plan fetch everything again.
      resumed = false;
    }
    auto created = PartFile::createNew(path);
    if (!created) {
      (void)failRun(runId, say(Msg::PartFileNotCreated, {created.error().message()}));
      return false;
    }
    if (*created) return keep(std::move(**created));
    path = claimFreshPartPath();
  }
  (void)failRun(runId, say(Msg::PartFileNotCreated, {say(Msg::NoPartFileName, {path})}));
  return false;
}

std::string DownloadTask::claimFreshPartPath() {
  std::string target;
  std::string part;
  {
    std::unique_lock lock(mu_);
    const TaskFiles files = claimFilesLocked();
    record_.targetPath = files.targetPath;
    partPath_ = files.partPath;
    metaPath_ = files.metaPath;
    record_.fileName = baseName(record_.targetPath);
    target = record_.targetPath;
    part = partPath_;
  }
  addLog(loglevel::kWarn, say(Msg::LogPartFileRenamed, {target}));
  // A later run must never take the other file for this task's own.
  persist();
  return part;
}

std::string DownloadTask::claimNextFreeTarget() {
  std::string oldMeta;
  std::string target;
  {
    std::unique_lock lock(mu_);
    oldMeta = metaPath_;
    // The part file keeps its name: it is what moves to the new target.
    const TaskFiles files = claimFilesLocked();
    record_.targetPath = files.targetPath;
    metaPath_ = files.metaPath;
    record_.fileName = baseName(record_.targetPath);
    target = record_.targetPath;
  }
  // Nothing would refer to it under the old name.
  if (ownsMetaFileAt(oldMeta)) removeFileQuietly(oldMeta);
  addLog(loglevel::kInfo, say(Msg::LogTargetRenamed, {target}));
  // Before the move: a task restored after a crash must look for its file under this name.
  persist();
  return target;
}

void DownloadTask::forgetOwnFilesLocked() {
  // A pause or a failure before the probe may have written the metadata file. A part file before
  // a probe holds nothing of this task's: only an empty one, left by a restart whose probe
  // failed, is this task's, and nothing else is deleted.
  if (ownsMetaFileAtLocked(metaPath_)) removeFileQuietly(metaPath_);
  const bool madeHere = partIdentity_ && regularFileIdentity(partPath_) == partIdentity_;
  if ((madeHere || !partIdentity_) && regularFileSize(partPath_) == 0) removeFileQuietly(partPath_);
}

bool DownloadTask::ownsPartFileLocked() const {
  if (partPath_.empty()) return false;
  const std::optional<FileIdentity> there = regularFileIdentity(partPath_);
  if (!there) return false;
  if (partIdentity_) return *there == *partIdentity_;
  // Made by a run of an earlier process: segments are planned only once the part file exists.
  return !book_.empty();
}

std::vector<std::string> DownloadTask::ownFiles(bool withFinished) const {
  std::shared_lock lock(mu_);
  std::vector<std::string> own;
  if (ownsMetaFileAtLocked(metaPath_)) own.push_back(metaPath_);
  if (ownsPartFileLocked()) own.push_back(partPath_);
  if (withFinished && !record_.targetPath.empty()) {
    // The bytes reached the target when the task completed, or when every byte was in and the
    // part file has moved (a file that failed its check stays there for the user).
    const bool moved = book_.allFinished() && !pathExists(partPath_) &&
                       regularFileSize(record_.targetPath) == book_.describedLength();
    if (record_.status == TaskStatus::Completed || moved) own.push_back(record_.targetPath);
  }
  return own;
}

bool DownloadTask::ensureRoomFor(std::uint64_t runId, std::int64_t bytesToFetch) {
  if (bytesToFetch <= 0) return true;
  std::string folder;
  {
    std::shared_lock lock(mu_);
    folder = parentFolder(record_.targetPath);
  }
  auto free = context_.freeSpace ? context_.freeSpace(folder) : freeBytesAt(folder);
  // When the volume does not tell, the writes will.
  if (!free || *free >= bytesToFetch) return true;
  (void)failRun(runId, noRoomMessage(folder, bytesToFetch, *free));
  return false;
}

bool DownloadTask::reserveRoom(std::uint64_t runId, const PartFile& part, std::int64_t size) {
  // One byte longer than the file, as the last write leaves it: no write then lengthens the part
  // file, and a lengthening write would hide a cut that another program made just before it.
  auto reserved = part.reserve(size + 1);
  if (reserved) return true;
  const int fault = part.diskFault();
  if (fault == ENOSPC || fault == EDQUOT) {
    // The volume's count was optimistic (or others wrote meanwhile).
    std::string folder;
    {
      std::shared_lock lock(mu_);
      folder = parentFolder(record_.targetPath);
    }
    auto free = context_.freeSpace ? context_.freeSpace(folder) : freeBytesAt(folder);
    const std::int64_t needed = std::max<std::int64_t>(size - downloaded_.load(), 0);
    (void)failRun(runId, noRoomMessage(folder, needed, free.value_or(0)));
    return false;
  }
  (void)failRun(runId, say(Msg::DiskWriteFailed, {reserved.error().message()}));
  return false;
}

void DownloadTask::recoverPartFile(TransferRestart damage, std::optional<PartFile>& part) {
  const std::string path = part->path();
  if (damage == TransferRestart::PartFileGone) {
    // The bytes live on only in the open file, which no name leads to any more.
    part.reset();
    {
      std::unique_lock lock(mu_);
      book_.clear();
      downloaded_.store(0);
      partFlush_.reset();
    }
    addLog(loglevel::kWarn, say(Msg::LogPartFileGone, {path}));
    return;
  }
  // The plan gives the bytes beyond the intact length back to their segments.
  const std::int64_t intact = part->dropLostBytes().value_or(0);
  addLog(loglevel::kWarn, say(Msg::LogPartFileCut, {formatBytesSimple(intact), path}));
}

std::int64_t DownloadTask::recordBytesComplete() {
  std::unique_lock lock(mu_);
  // A stream of unknown length has ended: its end, and the size, are known now.
  book_.closeOpenEnds();
  if (record_.totalSize <= 0) record_.totalSize = downloaded_.load();
  return record_.totalSize;
}

DownloadTask::PhaseEnd DownloadTask::finishFile(std::uint64_t runId, PartFile& part) {
  const std::int64_t finalSize = recordBytesComplete();
  std::string from;
  std::string to;
  {
    std::shared_lock lock(mu_);
    from = partPath_;
    to = record_.targetPath;
  }
  // A part file left by an earlier, longer version of the resource keeps no tail.
  if (auto length = part.length(); length && *length > finalSize) (void)part.setLength(finalSize);
  if (auto damage = part.inspectAt(from, finalSize); damage != PartFileDamage::None) {
    return {PhaseEnd::Restart, restartFor(damage)};
  }
  // Every byte is in now, also those below the checks that had to wait for them.
  if (!settleOverlapChecks(part)) return {PhaseEnd::Restart, TransferRestart::ResourceChanged};
  part.flushToDevice();
  saveMetaFile();
  persist();
  reachFinishPoint(FinishPoint::BytesRecorded);

  if (!moveToFreeTarget(runId, from, to)) return {PhaseEnd::Stopped};
  // Another program may have swapped or cut the file in the instant before the move.
  if (auto damage = part.inspectAt(to, finalSize); damage != PartFileDamage::None) {
    return undoDamagedMove(runId, damage, from, to);
  }
  part.close();
  reachFinishPoint(FinishPoint::Renamed);
  return {PhaseEnd::Finished};
}

bool DownloadTask::moveToFreeTarget(std::uint64_t runId, const std::string& from, std::string& to) {
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    auto moved = moveWithoutReplacing(from, to);
    if (!moved) {
      (void)failRun(runId, say(Msg::FinalMoveFailed, {moved.error().message()}));
      return false;
    }
    if (*moved == MoveOutcome::Moved) return true;
    to = claimNextFreeTarget();
  }
  (void)failRun(runId, say(Msg::FinalMoveFailed, {say(Msg::NoFreeName, {to})}));
  return false;
}

DownloadTask::PhaseEnd DownloadTask::undoDamagedMove(std::uint64_t runId, PartFileDamage damage,
                                                     const std::string& from,
                                                     const std::string& to) {
  auto back = moveWithoutReplacing(to, from);
  if (back && *back == MoveOutcome::Moved) return {PhaseEnd::Restart, restartFor(damage)};
  {
    // Nothing may take the file at the target for this download's: a resume starts afresh.
    std::unique_lock lock(mu_);
    book_.clear();
    downloaded_.store(0);
  }
  (void)failRun(runId, say(Msg::FinalMoveFailed, {say(Msg::MovedFileDiffers, {to})}));
  return {PhaseEnd::Stopped};
}

}  // namespace zephyn
