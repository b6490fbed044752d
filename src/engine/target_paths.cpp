#include "engine/target_paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "base/files.h"
#include "base/strings.h"
#include "engine/names.h"

namespace zephyn {
namespace {

inline constexpr int kMaxNumberedCandidates = 999;

// Only a path where the status query reports "nothing here" is free; other errors count as taken.
bool nothingExistsAt(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// A target is free only with its part and metadata files: another task's leftovers there would
// otherwise be taken over, moved or removed.
bool nothingExistsFor(const std::string& target) {
  return nothingExistsAt(target) && nothingExistsAt(target + std::string(kPartFileSuffix)) &&
         nothingExistsAt(target + std::string(kMetaFileSuffix));
}

// The most a task's own files add to its target's name: the metadata file while it is rewritten.
inline constexpr std::size_t kLongestCompanionSuffix =
    kMetaFileSuffix.size() + kAtomicTempSuffix.size();
static_assert(kLongestCompanionSuffix >= kPartFileSuffix.size());
// Room a name keeps even on a volume whose limit leaves less.
inline constexpr std::size_t kLeastNameRoom = 16;

// A name split into the base that may be shortened and the extension that stays.
class NameParts {
 public:
  NameParts(const std::string& name, std::size_t room) : room_(room) {
    const std::size_t dot = name.rfind('.');
    // An "extension" that takes most of the room is part of the name.
    if (dot != std::string::npos && name.size() - dot <= room / 2) {
      base_ = name.substr(0, dot);
      ext_ = name.substr(dot);
    } else {
      base_ = name;
    }
  }
  // The name with `variant` (" (2)", "_<time>") before its extension, its base cut to whole
  // characters so that it fits the room.
  std::string with(std::string_view variant) const {
    const std::size_t fixed = variant.size() + ext_.size();
    const std::size_t left = room_ > fixed ? room_ - fixed : 1;
    return fmt::format("{}{}{}", utf8Prefix(base_, left), variant, ext_);
  }

 private:
  std::size_t room_;
  std::string base_;
  std::string ext_;
};

}  // namespace

std::string resolveUniqueFilePath(const std::string& dir, std::string_view name,
                                  const PathTakenFn& isClaimed) {
  const std::string clean = SanitizeFileName(name);
  // No file can exist there, and every file operation refuses such a path.
  if (containsNul(dir)) return joinPath(dir, clean);
  // Every file of the task beside the target must fit the volume's name limit too; a name
  // longer than that is shortened, never refused nor taken for a taken one.
  const std::size_t limit = fileNameLimitAt(dir);
  const std::size_t room = limit > kLongestCompanionSuffix + kLeastNameRoom
                               ? limit - kLongestCompanionSuffix
                               : kLeastNameRoom;
  const NameParts parts(clean, room);
  auto isFree = [&](const std::string& path) {
    return nothingExistsFor(path) && !(isClaimed && isClaimed(path));
  };
  if (std::string first = joinPath(dir, parts.with("")); isFree(first)) return first;
  for (int n = 1; n <= kMaxNumberedCandidates; ++n) {
    std::string candidate = joinPath(dir, parts.with(fmt::format(" ({})", n)));
    if (isFree(candidate)) return candidate;
  }
  return joinPath(dir, parts.with(fmt::format("_{}", static_cast<long long>(std::time(nullptr)))));
}

std::string TargetPathClaims::claimUnique(const std::string& owner, const std::string& dir,
                                          std::string_view name) {
  std::lock_guard lock(mu_);
  pathByOwner_.erase(owner);
  std::string path = resolveUniqueFilePath(dir, name, [this](const std::string& p) {
    for (const auto& [o, claimed] : pathByOwner_) {
      if (claimed == p) return true;
    }
    return false;
  });
  pathByOwner_[owner] = path;
  return path;
}

void TargetPathClaims::claim(const std::string& owner, const std::string& path) {
  std::lock_guard lock(mu_);
  pathByOwner_[owner] = path;
}

void TargetPathClaims::release(const std::string& owner) {
  std::lock_guard lock(mu_);
  pathByOwner_.erase(owner);
}

}  // namespace zephyn
